// The userspace WireGuard device: the engine the daemon creates over a tunnel device and a
// UDP bind. Packets the host sends into the tunnel are routed to peers by allowed IPs,
// encrypted and sent; datagrams from the network are authenticated, decrypted, checked
// against the sender's allowed IPs and written to the tunnel. It is configured with the
// cross-platform configuration protocol (IpcSet/IpcGet, or a UAPI connection).
//
//   auto dev = wg::device::Device::Create(tun, bind, logger::GetWireGuardLogger("wireguard: "));
//   dev->IpcSet("private_key=...\npublic_key=...\nendpoint=...\nallowed_ip=...\n");
//   dev->Up();
//   ...
//   dev->Close();   // also closes the tunnel device
//
// Threads, all owned by the device and joined by Close: the tunnel reader, the tunnel event
// reader, one receiver per receive function of the bind, the control thread (handshakes and
// timers) and the crypto helpers. The tunnel device and the bind are borrowed and must
// outlive the device. The bind is opened when the device goes up and closed when it goes
// down (or closes): every Open is paired with exactly one Close. Close also releases the bind,
// once (Bind::Release). A listen_port on a bind that shares its socket is ignored.
#pragma once

#include <memory>

#include "base/clock.h"
#include "logger/logger.h"
#include "tun/device.h"
#include "wireguard/conn/bind.h"
#include "wireguard/ipc.h"

namespace norvan::wg::device {

struct DeviceOptions {
  // Protocol time (timers, keypair ages). Waits still use the real clock.
  const Clock* clock = &SystemClock();
  // Crypto helper threads besides the I/O threads; -1: one less than the CPUs.
  int cryptoHelpers = -1;
};

class Device final : public IpcDevice {
 public:
  static std::unique_ptr<Device> Create(tun::Device& tun, conn::Bind& bind, logger::WireGuardLogger log,
                                        DeviceOptions options = {});
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port and starts the peers. Also triggered by the tunnel
  // device's Up event.
  Status Up();
  // Closes the bind and stops the peers (their sessions are forgotten).
  Status Down();
  // Down, then closes the tunnel device and ends every thread. Idempotent.
  void Close();
  bool IsClosed() const;
  // Blocks until the device has closed (by Close, or because the tunnel device went away).
  void Wait();

  Status IpcSet(std::string_view config) override;
  Result<std::string> IpcGet() override;

  // The port the bind listens on (0 while down or unknown).
  uint16_t ListenPort() const;

  // Bytes received from and sent to every peer so far (IpcGet's rx_bytes and tx_bytes),
  // read from the counters alone: no configuration text, so no key is copied.
  struct Traffic {
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
  };
  Traffic TrafficCounters() const;

  class Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvan::wg::device
