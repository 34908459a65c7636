// One tunnel session's parts, from the shared UDP socket up to the control channel, and the
// order in which they go. `SessionParts` declares them in the order each is built on the ones
// before it (the engine sends through the shared bind, the middle device carries the TUN
// device and feeds the engine, the DNS proxy and the configuration socket use the engine and
// the middle device, the peer manager drives all of them, the control channel's handlers
// drive the peer manager); `Session::Close` takes them apart in the reverse order:
//
//   control channel (client/disconnecting, closed) -> the gate shut, handlers waited for ->
//   link monitor -> channel released -> system DNS restored -> hole punching ->
//   system DNS monitor -> peer manager -> configuration socket -> DNS proxy ->
//   middle device with the TUN device (or a handed-in TUN handle never used) -> engine ->
//   shared bind
//
// A part that is absent (never built, or its component factory empty) is skipped. What
// belongs to the client rather than to one session (the repeated registration and chain
// requests, the exit node record, the host journal) the client releases around Close.
//
// Threads: the session's lock guards the parts of the current session; `With` and `Get` hold
// it only to read or swap handles, never while calling into a part. Close runs with the
// client's session lock (tunnelMu_) held, so no second Close or new session races it; the
// control channel's handlers still inside the gate may fill in parts until the gate shuts,
// and Close detaches the parts only after that.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/netip.h"
#include "client/components.h"
#include "client/session_gate.h"
#include "wireguard/crypto/secret.h"

namespace norvan::bind {
class SharedBind;
}
namespace norvan::device {
class MiddleDevice;
}
namespace norvan::dns {
class DNSProxy;
}
namespace norvan::peers {
class PeerManager;
}
namespace norvan::websocket {
class Client;
}
namespace norvan::wg::device {
class Device;
}
namespace norvan::wg::uapi {
class Server;
}

namespace norvan::client {

struct SessionParts {
  // Out of line: the parts' types are complete only in session.cpp.
  SessionParts();
  ~SessionParts();
  SessionParts(SessionParts&&) noexcept;
  SessionParts& operator=(SessionParts&&) noexcept;

  std::shared_ptr<bind::SharedBind> sharedBind;
  std::optional<wg::crypto::Secret32> privateKey;  // wiped when the parts go
  std::shared_ptr<wg::device::Device> engine;
  // A TUN handle handed in by a parent process, until a TUN device takes it over.
  uint32_t handedTunFd = 0;
  std::shared_ptr<device::MiddleDevice> middleDevice;  // owns the TUN device
  std::optional<IPAddr> primaryTunnelIP;
  std::shared_ptr<dns::DNSProxy> dnsProxy;
  std::unique_ptr<wg::uapi::Server> uapiServer;
  std::shared_ptr<peers::PeerManager> peerManager;
  std::shared_ptr<SystemDNSMonitor> dnsMonitor;
  std::shared_ptr<HolePunchManager> holePunch;
  // The system DNS override this session may set; restored when the session ends (absent
  // when the host's DNS is managed by someone else or the build has no override).
  std::shared_ptr<DNSOverride> dnsOverride;
  std::shared_ptr<websocket::Client> channel;
  std::unique_ptr<network::LinkMonitor> linkMonitor;
  // The door of the channel's handlers and callbacks of this session.
  std::shared_ptr<SessionGate> gate;
};

class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes what is left when the client goes (closeLocked has normally run by then).
  ~Session();

  // Runs fn on the current parts under the session's lock: reads and handle swaps only.
  template <class F>
  decltype(auto) With(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(parts_);
  }
  template <class M>
  M Get(M SessionParts::*member) const {
    std::lock_guard lock(mu_);
    return parts_.*member;
  }

  // What Close did besides releasing the parts.
  struct Closed {
    uint32_t closedTunFd = 0;  // the handed-in TUN handle it closed unused
  };
  // Takes the current parts apart in the order above and leaves the session empty; a second
  // Close does nothing. Precondition: the caller holds the client's tunnelMu_.
  Closed Close();

 private:
  mutable std::mutex mu_;
  SessionParts parts_;
};

}  // namespace norvan::client
