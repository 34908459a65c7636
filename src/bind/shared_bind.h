// The tunnel's one UDP socket, shared by the WireGuard engine (as its network bind), the
// hole punch manager and the hole punch tester, so that the NAT mapping hole punching opens
// is the one WireGuard traffic uses.
//
// Every datagram read from the socket is first checked for the magic test packets: a
// request is answered from the same socket (at a bounded rate per source, so that the socket
// cannot be used to reflect a flood at a spoofed address), a response goes to the tester's
// callback; the engine sees neither. The socket can be replaced without the engine noticing:
// CloseSocket releases the port, receivers wait, Rebind installs the new socket and they go
// on; when no new socket can be had, RebindFailed tells the waiting receivers so.
//
// Lifetime: reference counted by its users (New starts at 1, AddRef, Release); the last
// Release closes the socket. The one New makes is its creator's; the engine takes one of
// its own and gives it back with Release, once, when it closes. The engine's bind Close
// (when it goes down, or reopens for a new port) only ends the receive functions it was
// given by Open: the socket stays open for the other holders, and an engine that waits for
// its receive tasks on close must not hang on them. A listen_port given to the engine is
// ignored (SharesSocket).
//
// Threads: the engine's two receive tasks, its send path, the hole-punch tasks
// (WriteToUDP) and the client's rebind task. mu_ (reader/writer) guards conn_, port_,
// localAddr_, rebinding_, the failed-rebind record and the open sessions; the read side is
// held only to fetch them, never during a blocking receive or send. The callback and the
// reference count are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/rate_limiter.h"
#include "base/udp_conn.h"
#include "bind/magic_packet.h"
#include "wireguard/conn/bind.h"

namespace norvan::bind {

// Gets the sender of a magic response (IPv4-mapped senders as plain IPv4) and the nonce
// that followed the magic text. Runs on the engine's receive task: it must not block.
using MagicResponseCallback = std::function<void(const AddrPort& sender, const MagicNonce& nonce)>;

// An alternative sender for endpoints that live behind a userspace stack.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Status WriteTo(std::span<const uint8_t> data, const AddrPort& to) = 0;
};

class SharedBind final : public wg::conn::Bind, public std::enable_shared_from_this<SharedBind> {
 public:
  // Magic test requests answered per source: a tester sends one per test, a few a second at
  // most; more is a flood.
  static constexpr SourceRateLimiter::Limits kMagicReplyLimits{.perSecond = 10, .burst = 20, .maxSources = 4096};

  // Wraps `conn` with one reference. Fails with "udpConn cannot be nil" without a socket.
  // `clock` paces the magic replies.
  static Result<std::shared_ptr<SharedBind>> New(std::unique_ptr<UDPConn> conn, const Clock& clock = SystemClock());
  ~SharedBind() override;

  // wg::conn::Bind. Open ignores the requested port and reports the socket's; it returns
  // the socket receive function and the injected-packet receive function. Close ends the
  // receive functions of every Open so far and leaves the socket and the references alone;
  // Release (the engine's, at its close) drops one reference.
  Result<std::pair<std::vector<wg::conn::ReceiveFunc>, uint16_t>> Open(uint16_t port) override;
  Status Close() override;
  bool SharesSocket() const override { return true; }
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const wg::conn::Endpoint& ep) override;
  Result<wg::conn::Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override { return 128; }

  void AddRef() { refCount_.fetch_add(1); }
  int32_t GetRefCount() const { return refCount_.load(); }
  bool IsClosed() const { return closed_.load(); }
  // Drops one reference; the last one closes the socket. Below zero: the count stays 0 and
  // "SharedBind reference count went negative" is returned.
  Status Release() override;

  // One datagram from the shared socket (hole punching, tests).
  Result<int> WriteToUDP(std::span<const uint8_t> data, const AddrPort& to);
  // Where magic responses go; an empty callback clears it.
  void SetMagicResponseCallback(MagicResponseCallback callback);
  // The local port of the current socket.
  uint16_t Port() const;
  // The local address and port of the socket the bind was last given, kept while a rebind
  // has it away: a replacement opens the same kind ("::" is dual-stack) on the same port.
  AddrPort LocalAddr() const;

  // The two halves of a socket replacement: CloseSocket closes the socket and returns its
  // port; until Rebind, receivers wait and sends fail with the closed-connection error.
  Result<uint16_t> CloseSocket();
  Status Rebind(std::unique_ptr<UDPConn> conn);
  // When no new socket could be opened after CloseSocket: every receiver gets `why` once
  // (at once if it is waiting) instead of waiting on in silence, then waits for a later
  // Rebind as before. Sends keep failing with the closed-connection error.
  void RebindFailed(const Error& why);

  // The second receive path: packets delivered to the engine as if received from `from`.
  // False when the queue (1024) is full or the bind closed.
  bool InjectPacket(std::vector<uint8_t> data, const wg::conn::Endpoint& from);
  // Datagrams to endpoints added with AddNetstackEndpoint leave through this connection
  // instead of the socket while it is set.
  void SetNetstackConn(std::shared_ptr<PacketConn> conn);
  std::shared_ptr<PacketConn> GetNetstackConn() const;
  // Clears the connection and the endpoint list.
  void ClearNetstackConn();
  void AddNetstackEndpoint(const AddrPort& endpoint);

 private:
  struct InjectedPacket {
    std::vector<uint8_t> data;
    wg::conn::Endpoint endpoint;
  };
  // The receive functions one Open handed out; the engine's Close ends them.
  struct Session {
    ReadInterrupt stop;
    CancelableContext ctx;
    ReadState readState;        // the socket receive function's coalescing buffers
    uint64_t failuresSeen = 0;  // rebindFailures_ when its receiver last heard of one (mu_)
  };

  SharedBind(std::unique_ptr<UDPConn> conn, const Clock& clock);

  Result<int> receiveFromSocket(const std::shared_ptr<Session>& session, std::span<std::span<uint8_t>> packets,
                                std::span<int> sizes, std::span<wg::conn::Endpoint> eps);
  Result<int> receiveInjected(const std::shared_ptr<Session>& session, std::span<std::span<uint8_t>> packets,
                              std::span<int> sizes, std::span<wg::conn::Endpoint> eps);
  // Waits while a rebind has the socket away: true to read again, false when the bind or
  // the session ended, the error of a reopen that failed since the session last looked.
  Result<bool> waitForRebind(Session& session);
  // Answers or hands on a magic packet; true when it was one.
  bool handleMagic(std::span<const uint8_t> datagram, const AddrPort& sender);
  std::shared_ptr<UDPConn> currentConn() const;
  Status closeConnection();
  void endSessions();

  mutable std::shared_mutex mu_;
  std::condition_variable_any rebindingCond_;
  std::shared_ptr<UDPConn> conn_;
  uint16_t port_ = 0;
  AddrPort localAddr_;
  bool rebinding_ = false;
  uint64_t rebindFailures_ = 0;
  Error rebindError_{"rebind failed"};
  std::vector<std::shared_ptr<Session>> sessions_;
  const Clock& clock_;
  SourceRateLimiter magicLimiter_{kMagicReplyLimits};

  std::atomic<int32_t> refCount_{1};
  std::atomic<bool> closed_{false};
  CancelableContext closeCtx_;
  Channel<InjectedPacket> netstackPackets_{1024};
  std::atomic<std::shared_ptr<const MagicResponseCallback>> magicCallback_;

  mutable std::mutex netstackMu_;
  std::atomic<bool> netstackActive_{false};  // a connection is set; checked before the lock
  std::shared_ptr<PacketConn> netstackConn_;
  std::unordered_set<AddrPort> netstackEndpoints_;
};

}  // namespace norvan::bind
