// Load on /status over the Unix socket: N clients, each opening one connection per request
// like the desktop application does, for a fixed time. Prints throughput and latency
// percentiles of whole requests (connect, send, read to the end).
//   bench_api_load [clients=8] [seconds=5] [sites=200]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/local_socket.h"
#include "status_fixture.h"

using namespace norvan;

namespace {

// One request; false when the reply was not a complete 200.
bool statusRequest(const std::string& path) {
  auto fd = platform::DialLocal(path);
  if (!fd) return false;
  static const std::string req = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a socket the server has already closed into an error return,
  // where SIGPIPE would end the whole load run. A short send counts as a failed request and is not
  // resumed.
  if (::send(fd->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string reply;
  char buf[65536];
  // The request asks for Connection: close, so the end of the stream marks the end of the reply
  // and no Content-Length is parsed. A receive error ends the loop too, and the check below then
  // judges what had arrived.
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof(buf), 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  return reply.starts_with("HTTP/1.1 200 OK") && reply.ends_with("}");
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int sites = argc > 3 ? std::atoi(argv[3]) : 200;
  logger::SetLevel(logger::LogLevel::Error);

  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  char tmpl[] = "/tmp/norvan-api-load-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/api.sock";
  auto api = api::API::NewAPISocket(path);
  // The model is filled before Start, so even the first request is answered from all the sites.
  api::bench::FillStatus(*api, sites);
  if (auto st = api->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().what());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  // One list per client, sized before the threads start: each thread appends only to its own list,
  // so no lock is needed and its reference stays valid.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  auto start = MonoClock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      // The flag is checked only between requests, so a request in flight at the end still
      // completes and is recorded.
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = MonoClock::now();
        if (!statusRequest(path)) ++failures;
        mine.push_back(std::chrono::duration<double, std::micro>(MonoClock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so the time covers those last requests, which are also in the count it
  // divides.
  double elapsed = std::chrono::duration<double>(MonoClock::now() - start).count();
  (void)api->Stop();
  std::filesystem::remove_all(dir);

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by rank from the sorted list: with 200 samples, p = 0.50 gives index 100. The
  // min keeps the index within the list, and an empty list gives 0.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))]; };
  std::printf("clients=%d sites=%d requests=%zu failures=%ld\n", clients, sites, all.size(), failures.load());
  std::printf("requests/s=%.0f p50=%.0fus p99=%.0fus p99.9=%.0fus max=%.0fus\n",
              static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99), pct(0.999),
              all.empty() ? 0.0 : all.back());
  return failures.load() == 0 ? 0 : 1;
}
