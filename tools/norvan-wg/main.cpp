// norvan-wg: the engine on a TUN interface with its UAPI socket, like a site's WireGuard
// peer. Configure it with `wg`, bring the interface up with `ip link set up`:
//
//   norvan-wg [-f] [--mtu N] [--crypto-helpers N] [--no-offload] [--packet-path PORT] INTERFACE
//   wg set INTERFACE private-key ... peer ... ; ip link set INTERFACE up
//
// --packet-path runs the engine as the daemon does: on a middle device in front of the TUN
// interface and on the shared UDP bind, whose socket listens on PORT (the engine's
// listen_port is then ignored).
//
// --holepunch-key FILE --holepunch-report URL makes it an exit node for hole punching: the
// clients' encrypted hole-punch datagrams that arrive on the WireGuard port are opened with
// the private key in FILE (standard Base64, as `wg genkey` writes it) and reported to the
// control server at URL instead of reaching the engine.
//
// Runs in the foreground until SIGINT or SIGTERM, or until the interface is deleted.
// LOG_LEVEL=verbose (or debug) logs the engine's chatter; error (the default) only failures.
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/udp_conn.h"
#include "bind/shared_bind.h"
#include "device/middle_device.h"
#include "holepunch-receiver/receiver.h"
#include "logger/logger.h"
#include "tun/tun.h"
#include "wireguard/conn/std_bind.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/device/device.h"
#include "wireguard/uapi/uapi.h"

using namespace norvan;

namespace {

int usage() {
  std::cerr << "Usage: norvan-wg [-f|--foreground] [--mtu N] [--crypto-helpers N] [--no-offload] "
               "[--packet-path PORT] [--holepunch-key FILE --holepunch-report URL] INTERFACE-NAME\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  int mtu = tun::kDefaultMTU;
  wg::device::DeviceOptions options;
  tun::TUNOptions tunOptions;
  int packetPathPort = -1;
  std::string holepunchKeyFile;
  std::string holepunchReport;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-f" || arg == "--foreground") continue;  // always in the foreground
    if (arg == "--no-offload") {
      tunOptions.offload = false;
      continue;
    }
    if (arg == "--packet-path" && i + 1 < argc) {
      packetPathPort = std::atoi(argv[++i]);
      if (packetPathPort < 0 || packetPathPort > 65535) return usage();
      continue;
    }
    if ((arg == "--holepunch-key" || arg == "--holepunch-report") && i + 1 < argc) {
      (arg == "--holepunch-key" ? holepunchKeyFile : holepunchReport) = argv[++i];
      continue;
    }
    if ((arg == "--mtu" || arg == "--crypto-helpers") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      (arg == "--mtu" ? mtu : options.cryptoHelpers) = v;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') return usage();
    if (!name.empty()) return usage();
    name = arg;
  }
  if (name.empty() || holepunchKeyFile.empty() != holepunchReport.empty()) return usage();

  const char* level = std::getenv("LOG_LEVEL");
  std::string lv = level ? level : "error";
  logger::SetLevel(lv == "verbose" || lv == "debug" ? logger::LogLevel::Debug : logger::LogLevel::Error);

  // Signals are taken by a thread of ours; block them before any other thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto tunDev = tun::CreateTUN(name, mtu, tunOptions);
  if (!tunDev) {
    logger::Error("Failed to create TUN device: {}", tunDev.error());
    return 1;
  }
  auto realName = (*tunDev)->Name();
  if (realName) name = *realName;

  tun::Device* tunUsed = tunDev->get();
  std::unique_ptr<wg::conn::Bind> stdBind;
  std::shared_ptr<device::MiddleDevice> middle;
  std::shared_ptr<bind::SharedBind> shared;
  wg::conn::Bind* bindUsed = nullptr;
  if (packetPathPort >= 0) {
    auto conn = UDPConn::Listen({IPAddr::V4(0, 0, 0, 0), static_cast<uint16_t>(packetPathPort)});
    if (!conn) {
      logger::Error("Failed to open UDP socket: {}", conn.error());
      return 1;
    }
    middle = device::NewMiddleDevice(std::move(*tunDev));
    shared = bind::SharedBind::New(std::move(*conn)).value();
    shared->AddRef();  // the engine's, given back when it closes
    tunUsed = middle.get();
    bindUsed = shared.get();
  } else {
    stdBind = wg::conn::NewStdNetBind();
    bindUsed = stdBind.get();
  }
  std::unique_ptr<holepunchrx::Reporter> reporter;
  if (!holepunchKeyFile.empty()) {
    std::ifstream in(holepunchKeyFile);
    std::string text;
    std::getline(in, text);
    auto key = wg::crypto::KeyFromBase64(text);
    if (!key || !stdBind) {
      logger::Error("--holepunch-key needs a key file and the standard bind");
      return 2;
    }
    wg::crypto::Secret32 privateKey;
    std::copy(key->begin(), key->end(), privateKey.data());
    reporter = std::make_unique<holepunchrx::Reporter>(std::move(privateKey), holepunchReport);
    stdBind = std::make_unique<holepunchrx::DivertingBind>(
        std::move(stdBind),
        [r = reporter.get()](std::span<const uint8_t> datagram, const AddrPort& from) { r->Offer(datagram, from); });
    bindUsed = stdBind.get();
  }
  auto dev = wg::device::Device::Create(*tunUsed, *bindUsed, logger::WireGuardLogger("(" + name + ") "), options);

  auto listener = wg::uapi::Listener::Listen(name);
  if (!listener) {
    logger::Error("Failed to listen on uapi socket: {}", listener.error());
    dev->Close();
    return 1;
  }
  wg::uapi::Server uapi(*dev, std::move(*listener), logger::WireGuardLogger("(" + name + ") "));
  logger::Info("UAPI listener started");

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    dev->Close();
  });
  dev->Wait();
  uapi.Close();
  // Wake the signal thread if the device closed on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (shared) (void)shared->Release();
  logger::Info("Shutting down");
  return 0;
}
