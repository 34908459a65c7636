// Endpoints of the packet stack: UDP sockets (UDPConn) and ICMP echo sockets (ICMPEndpoint),
// with the read, write, deadline and address operations of a datagram socket.
//
// Each endpoint has a bounded receive queue (256 datagrams; more are dropped, as a full
// socket buffer drops them) filled by the stack on the thread that injected the packet.
// Reads block until a datagram arrives, the read deadline passes ("i/o timeout") or the
// endpoint or its stack closes ("use of closed network connection"). Writes never block.
//
// Threads: any; one reader at a time per endpoint. Binding state lives in the stack and is
// guarded by the stack's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"

namespace norvan::netstack {

class Stack;

inline constexpr std::size_t kReceiveQueueLen = 256;

struct ReadResult {
  std::size_t n = 0;  // bytes copied (a longer datagram is cut to the buffer)
  AddrPort from;      // the sender; for ICMP the port is 0
};

namespace detail {

struct Datagram {
  std::vector<uint8_t> payload;
  AddrPort from;
};

// What the stack knows of one endpoint. Binding fields are guarded by the stack's lock.
struct EndpointState {
  EndpointState(uint8_t protocol, IPAddr::Family family) : protocol(protocol), family(family) {}
  const uint8_t protocol;  // kProtoUDP, kProtoICMPv4 or kProtoICMPv6
  const IPAddr::Family family;
  bool bound = false;
  AddrPort local;  // the port is the UDP port or the ICMP echo identifier
  std::optional<AddrPort> remote;
  Channel<Datagram> rx{kReceiveQueueLen};
};

}  // namespace detail

class DatagramEndpoint {
 public:
  DatagramEndpoint(const DatagramEndpoint&) = delete;
  DatagramEndpoint& operator=(const DatagramEndpoint&) = delete;
  virtual ~DatagramEndpoint();

  // Applies to reads that start after the call; nullopt waits without limit.
  void SetReadDeadline(std::optional<MonoTime> deadline);
  // Writes never block, so this sets the read deadline only.
  void SetDeadline(std::optional<MonoTime> deadline) { SetReadDeadline(deadline); }

  // True when a datagram is waiting (or the endpoint closed) before the deadline.
  bool WaitReadable(MonoTime deadline);
  Result<ReadResult> ReadFrom(std::span<uint8_t> buf);
  // The next queued datagram without waiting; nullopt when none is queued or the endpoint
  // closed (Closed() tells which).
  std::optional<ReadResult> TryReadFrom(std::span<uint8_t> buf);
  bool Closed() const { return closed_.load() || state_->rx.IsClosed(); }
  // `signal` is notified whenever a datagram is queued or the endpoint closes, so that one
  // task can wait for many endpoints (and its own timers) at once.
  void AddReadWatcher(const std::shared_ptr<Signal>& signal) { state_->rx.AddWatcher(signal); }
  void RemoveReadWatcher(const std::shared_ptr<Signal>& signal) { state_->rx.RemoveWatcher(signal); }
  Result<std::size_t> Read(std::span<uint8_t> buf);

  // The bound address (port = UDP port or ICMP identifier); unspecified before binding.
  AddrPort LocalAddr() const;
  std::optional<AddrPort> RemoteAddr() const;

  // Releases the port or identifier and wakes a blocked reader. Idempotent.
  void Close();

 protected:
  DatagramEndpoint(std::shared_ptr<Stack> stack, uint8_t protocol, IPAddr::Family family);
  Status bind(const AddrPort& local);
  Status connect(const AddrPort& remote);
  Result<std::size_t> send(std::span<const uint8_t> payload, const std::optional<AddrPort>& to);

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<detail::EndpointState> state_;

 private:
  std::atomic<int64_t> deadlineNs_{0};  // 0: none; else MonoTime since epoch in ns
  std::atomic<bool> closed_{false};
};

class UDPConn final : public DatagramEndpoint {
 public:
  // Port 0 picks a free ephemeral port; an unspecified address accepts datagrams to any
  // address of the stack.
  Status Bind(const AddrPort& local) { return bind(local); }
  // Sets the default destination and accepts datagrams from it only; binds an unbound
  // endpoint to an ephemeral port and fixes its source address.
  Status Connect(const AddrPort& remote) { return connect(remote); }
  Result<std::size_t> Write(std::span<const uint8_t> payload) { return send(payload, std::nullopt); }
  Result<std::size_t> WriteTo(std::span<const uint8_t> payload, const AddrPort& to) {
    return send(payload, to);
  }

 private:
  friend class Stack;
  using DatagramEndpoint::DatagramEndpoint;
};

// An ICMP echo socket. Writes take a whole echo request message (type, code, checksum,
// identifier, sequence, data); the stack puts in the bound identifier and the checksum.
// Reads return whole echo reply messages whose identifier is the bound one.
class ICMPEndpoint final : public DatagramEndpoint {
 public:
  // Identifier 0 picks a free identifier; LocalAddr().port reads it back.
  Status Bind(const IPAddr& local, uint16_t ident) { return bind(AddrPort{local, ident}); }
  Status Connect(const IPAddr& remote) { return connect(AddrPort{remote, 0}); }
  Result<std::size_t> Write(std::span<const uint8_t> message) { return send(message, std::nullopt); }
  Result<std::size_t> WriteTo(std::span<const uint8_t> message, const IPAddr& to) {
    return send(message, AddrPort{to, 0});
  }

 private:
  friend class Stack;
  using DatagramEndpoint::DatagramEndpoint;
};

}  // namespace norvan::netstack
