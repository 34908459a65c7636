// relay: a WireGuard relay for the end-to-end world and the demo, on the control server's
// address. Clients and sites send it WireGuard datagrams; it forwards each the way a relay
// must (relay_table.h): a handshake to the site whose key made its mac1, then the session
// by its indexes. It asks the control server which sites (keys and endpoints) and clients
// (keys) there are, every second.
//
//   relay [--listen ADDR:PORT] --peers URL [--stats FILE]
//
// --listen   where to receive (default 0.0.0.0:21820)
// --peers    the fake control server's GET /relay/peers
// --stats    a JSON file rewritten (atomically) whenever the counters change, at most ten
//            times a second: {"forwarded", "dropped", "sessions", "bySite": {"1": n}}
//
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/udp_conn.h"
#include "relay/relay_table.h"

using namespace norvan;
using namespace std::chrono_literals;

namespace {

int fail(const std::string& text) {
  std::cerr << "relay: " << text << "\n";
  return 1;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET url; the body, or nullopt.
std::optional<std::string> httpGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  long status = 0;
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

std::optional<relay::Key> decodeKey(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto raw = Base64Decode(v.get<std::string>());
  if (!raw || raw->size() != 32) return std::nullopt;
  relay::Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

struct Relay {
  std::mutex mu;
  relay::RelayTable table;
  uint64_t changes = 0;

  void loadPeers(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return;
    std::vector<relay::SitePeer> sites;
    for (const auto& s : j.value("sites", nlohmann::json::array())) {
      auto key = decodeKey(s.value("publicKey", nlohmann::json()));
      auto endpoint = AddrPort::Parse(s.value("endpoint", std::string()));
      if (!key || !endpoint || !s.contains("siteId") || !s["siteId"].is_number_integer()) continue;
      sites.push_back({s["siteId"].get<int64_t>(), *key, *endpoint});
    }
    std::vector<relay::Key> clients;
    for (const auto& c : j.value("clients", nlohmann::json::array())) {
      if (auto key = decodeKey(c)) clients.push_back(*key);
    }
    std::lock_guard lock(mu);
    table.SetPeers(sites, clients);
  }

  std::string statsJson() {
    std::lock_guard lock(mu);
    auto s = table.Stats();
    nlohmann::json j = {{"forwarded", s.forwarded}, {"dropped", s.dropped}, {"sessions", s.sessions}};
    j["bySite"] = nlohmann::json::object();
    for (const auto& [site, n] : s.forwardedBySite) j["bySite"][std::to_string(site)] = n;
    return j.dump();
  }
};

void writeAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "0.0.0.0:21820", peersURL, statsFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--listen") listen = value();
    else if (arg == "--peers") peersURL = value();
    else if (arg == "--stats") statsFile = value();
    else return fail("usage: relay [--listen ADDR:PORT] --peers URL [--stats FILE]");
  }
  auto local = AddrPort::Parse(listen);
  if (!local) return fail("bad --listen " + listen);
  if (peersURL.empty()) return fail("--peers is required");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto conn = UDPConn::Listen(*local);
  if (!conn) return fail("listen on " + listen + ": " + conn.error().message());
  std::shared_ptr<UDPConn> socket = std::move(*conn);
  Relay relay;
  std::atomic<bool> stopping{false};

  std::jthread peers([&] {
    while (!stopping) {
      if (auto body = httpGet(peersURL)) relay.loadPeers(*body);
      for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::jthread stats([&] {
    std::string last;
    while (!stopping) {
      if (!statsFile.empty()) {
        std::string now = relay.statsJson();
        if (now != last) writeAtomically(statsFile, now);
        last = now;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::jthread forwarder([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      UDPConn::Message msg{buf, 0, {}};
      auto n = socket->ReadBatch(std::span(&msg, 1));
      if (!n) {
        if (socket->IsClosed()) return;
        continue;
      }
      std::optional<AddrPort> to;
      {
        std::lock_guard lock(relay.mu);
        to = relay.table.Route(std::span<const uint8_t>(buf.data(), std::size_t(msg.size)), msg.from, MonoClock::now());
      }
      if (to) (void)socket->WriteTo(std::span<const uint8_t>(buf.data(), std::size_t(msg.size)), *to);
    }
  });
  std::cerr << "relay: listening on " << listen << "\n";

  int sig = 0;
  sigwait(&stopSignals, &sig);
  stopping = true;
  (void)socket->Close();
  return 0;
}
