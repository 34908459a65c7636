// fake-control-server: the control server for the end-to-end tests and the demo. See README.md.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/netip.h"
#include "fake-control-server/admin.h"
#include "fake-control-server/connect_proxy.h"
#include "fake-control-server/server.h"
#include "websocket/codec.h"

using namespace norvan;
using namespace norvan::fakecontrol;

namespace {

constexpr const char* kUsage = R"(usage: fake-control-server [options]
  --listen HOST:PORT     control server address (default 127.0.0.1:0, any free port)
  --tls                  serve HTTPS/WSS on a self-signed certificate made at start
  --cert-name NAME       a name or address the certificate is valid for (repeatable;
                         default localhost, 127.0.0.1, ::1)
  --cert-out FILE        write the certificate (PEM) there, for clients to trust
  --admin HOST:PORT      admin endpoint address (default 127.0.0.1:0)
  --scenario FILE        what the server answers on its own (see README.md)
  --proxy HOST:PORT      also run an HTTP CONNECT proxy there
  --proxy-host NAME=ADDR the proxy connects to ADDR when asked for NAME (repeatable)
  --ready-file FILE      write the JSON line with the addresses there once listening
)";

// Leaves host and port untouched when SplitHostPort refuses the text; the callers then quit
// through fail().
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  auto hp = SplitHostPort(text);
  if (!hp) return false;
  host = hp->first;
  port = static_cast<uint16_t>(std::stoul(hp->second));
  return true;
}

// Returns the exit code instead of exiting, so that "return fail(...)" in main still runs the
// destructors of whatever has been started by then.
int fail(const std::string& text) {
  std::fprintf(stderr, "fake-control-server: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::vector<std::string> certNames;
  std::string certOut, scenarioFile, readyFile;
  std::string adminHost = "127.0.0.1";
  uint16_t adminPort = 0;
  std::optional<ProxyOptions> proxyOptions;
  std::map<std::string, std::string> proxyHosts;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the option's value. Advancing i here keeps the loop from reading
    // that value as an option: with "--admin" at argv[1] it returns argv[2], and the loop goes on
    // at argv[3].
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-control-server: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      if (!splitHostPort(value(), options.listenAddress, options.port)) return fail("bad --listen");
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--cert-name") {
      certNames.push_back(value());
    } else if (arg == "--cert-out") {
      certOut = value();
    } else if (arg == "--admin") {
      if (!splitHostPort(value(), adminHost, adminPort)) return fail("bad --admin");
    } else if (arg == "--scenario") {
      scenarioFile = value();
    } else if (arg == "--proxy") {
      ProxyOptions p;
      if (!splitHostPort(value(), p.listenAddress, p.port)) return fail("bad --proxy");
      // A second --proxy replaces the first. The host mappings are collected apart from it and
      // joined after the loop, so --proxy-host may stand before or after --proxy.
      proxyOptions = p;
    } else if (arg == "--proxy-host") {
      std::string v = value();
      // The first "=" splits the text, and a repeated name keeps its last address.
      auto eq = v.find('=');
      if (eq == std::string::npos) return fail("bad --proxy-host, want NAME=ADDR");
      proxyHosts[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (arg == "--ready-file") {
      readyFile = value();
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Without any --cert-name the names already set in ServerOptions stay in force.
  if (!certNames.empty()) options.certificateNames = certNames;
  if (!scenarioFile.empty()) {
    auto s = Scenario::Load(scenarioFile);
    if (!s) return fail(s.error().message());
    options.scenario = std::move(*s);
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stopSignals;
  // New threads inherit the mask of the thread that creates them. A thread started before this
  // point could still take the signal with its default action, which would end the process without
  // the orderly stops at the end.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FakeControlServer server(options);
  if (auto st = server.Start(); !st) return fail(st.error().message());
  AdminServer admin(server, adminHost, adminPort);
  if (auto st = admin.Start(); !st) return fail(st.error().message());
  std::unique_ptr<ConnectProxy> proxy;
  if (proxyOptions) {
    proxyOptions->hosts = proxyHosts;
    proxy = std::make_unique<ConnectProxy>(*proxyOptions);
    if (auto st = proxy->Start(); !st) return fail(st.error().message());
  }
  // Written before the ready line is printed, so whoever reads that line can open the certificate
  // at once.
  if (options.tls && !certOut.empty()) {
    std::ofstream out(certOut);
    out << server.CertificatePEM();
    if (!out) return fail("cannot write " + certOut);
  }

  // The URLs are asked for only after the starts: with port 0 the control server knows its real
  // port once it is listening.
  websocket::Json ready = websocket::Json::object();
  ready["control"] = server.URL();
  ready["admin"] = admin.URL();
  if (proxy) ready["proxy"] = proxy->URL();
  if (options.tls && !certOut.empty()) ready["certificate"] = certOut;
  std::string line = websocket::DumpJson(ready);
  // std::endl flushes. Without that the line could sit in the buffer of a piped stdout while the
  // process waits for a signal below.
  std::cout << line << std::endl;
  if (!readyFile.empty()) {
    std::ofstream out(readyFile);
    out << line << "\n";
  }

  int sig = 0;
  // Blocks the main thread until SIGINT or SIGTERM is pending; the servers go on working on their
  // own threads.
  sigwait(&stopSignals, &sig);
  // The admin endpoint was built on the control server, so it stops first and the control server
  // last.
  admin.Stop();
  if (proxy) proxy->Stop();
  server.Stop();
  return 0;
}
