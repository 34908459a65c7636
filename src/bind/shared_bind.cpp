/*
 * Moves datagrams between a replaceable UDP socket and the receive functions that Open hands out,
 * with a queue and an alternative sender beside it. Each Open makes a session whose stop signal
 * and context end its two receive functions while the socket stays open. Receivers that find the
 * socket gone sleep in waitForRebind until Rebind, RebindFailed, the end of their session or the
 * closing of the bind wakes them. Socket state is under mu_ and netstack state under netstackMu_;
 * the two locks are never held together.
 */
#include "bind/shared_bind.h"

#include <algorithm>

#include "base/gofmt.h"
#include "logger/logger.h"

namespace norvan::bind {

using wg::conn::Endpoint;

// Members initialise in the order the header declares them, so conn_ is already set when port_ and
// localAddr_ are read from it. The pointer must not be null, which New checks first.
SharedBind::SharedBind(std::unique_ptr<UDPConn> conn, const Clock& clock)
    : conn_(std::move(conn)),
      port_(conn_->LocalPort()),
      localAddr_(conn_->LocalAddr()),
      clock_(clock),
      closeCtx_(WithCancel(Context::Background())) {
  conn_->EnableReceiveCoalescing();
}

SharedBind::~SharedBind() {
  endSessions();
  (void)closeConnection();
}

Result<std::shared_ptr<SharedBind>> SharedBind::New(std::unique_ptr<UDPConn> conn, const Clock& clock) {
  if (!conn) return Fail("udpConn cannot be nil");
  return std::shared_ptr<SharedBind>(new SharedBind(std::move(conn), clock));
}

// Fails while a rebind has the socket away, because conn_ is then empty, as well as after the bind
// has closed.
Result<std::pair<std::vector<wg::conn::ReceiveFunc>, uint16_t>> SharedBind::Open(uint16_t /*port*/) {
  std::unique_lock lock(mu_);
  if (IsClosed() || !conn_) return Fail(ErrClosed());
  auto session = std::make_shared<Session>();
  // A child of closeCtx_, so a blocked receiveInjected wakes both when this session ends and when
  // the whole bind closes.
  session->ctx = WithCancel(closeCtx_.ctx);
  session->failuresSeen = rebindFailures_;  // only failures from now on concern it
  sessions_.push_back(session);
  auto self = shared_from_this();
  std::vector<wg::conn::ReceiveFunc> fns;
  // The captured self and session keep both objects alive for as long as the engine holds the
  // function, so the destructor cannot run during a receive.
  fns.push_back([self, session](auto packets, auto sizes, auto eps) {
    return self->receiveFromSocket(session, packets, sizes, eps);
  });
  fns.push_back([self, session](auto packets, auto sizes, auto eps) {
    return self->receiveInjected(session, packets, sizes, eps);
  });
  return std::pair{std::move(fns), port_};
}

void SharedBind::endSessions() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::unique_lock lock(mu_);
    sessions.swap(sessions_);
    // Fired under mu_ so that a receiver in waitForRebind cannot test its condition, miss the
    // signal and then sleep through the notify below.
    for (auto& s : sessions) s->stop.Fire();
  }
  rebindingCond_.notify_all();
  for (auto& s : sessions) s->ctx.cancel();
}

Status SharedBind::Close() {
  endSessions();
  return {};
}

Status SharedBind::Release() {
  // fetch_sub returns the old count, hence the extra -1: an old value of 1 gives 0 and closes the
  // socket, while an old value of 0 gives -1, which is put back to 0 and reported.
  int32_t count = refCount_.fetch_sub(1) - 1;
  if (count < 0) {
    refCount_.store(0);
    return Fail("SharedBind reference count went negative");
  }
  if (count == 0) return closeConnection();
  return {};
}

Status SharedBind::closeConnection() {
  // The exchange lets one caller do the teardown; later calls return success without touching
  // anything. Setting closed_ first also means receivers woken below see the bind as closed.
  if (closed_.exchange(true)) return {};
  closeCtx_.cancel();
  Status result;
  {
    std::unique_lock lock(mu_);
    if (conn_) {
      result = conn_->Close();
      conn_.reset();
    }
    rebindingCond_.notify_all();
  }
  std::lock_guard lock(netstackMu_);
  netstackActive_.store(false);
  netstackConn_.reset();
  netstackEndpoints_.clear();
  return result;
}

// Returns a shared copy, so a read or write in progress keeps its socket object alive after
// CloseSocket or Rebind drops conn_.
std::shared_ptr<UDPConn> SharedBind::currentConn() const {
  std::shared_lock lock(mu_);
  return conn_;
}

uint16_t SharedBind::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

AddrPort SharedBind::LocalAddr() const {
  std::shared_lock lock(mu_);
  return localAddr_;
}

Result<bool> SharedBind::waitForRebind(Session& session) {
  std::unique_lock lock(mu_);
  // Compares counters rather than a flag, so each session hears of a failure independently. With
  // failuresSeen at 2 and rebindFailures_ at 3, the session returns the error, records 3, and
  // sleeps again on its next call. Several failures between two looks are reported once, with the
  // latest error.
  auto failedSinceSeen = [&] { return rebindFailures_ != session.failuresSeen; };
  rebindingCond_.wait(lock, [&] { return !rebinding_ || IsClosed() || session.stop.Fired() || failedSinceSeen(); });
  if (IsClosed() || session.stop.Fired()) return false;
  if (failedSinceSeen()) {
    session.failuresSeen = rebindFailures_;
    return Fail(rebindError_);
  }
  return true;
}

Result<int> SharedBind::receiveFromSocket(const std::shared_ptr<Session>& session,
                                          std::span<std::span<uint8_t>> packets, std::span<int> sizes,
                                          std::span<Endpoint> eps) {
  // The batch is limited by the shortest span and by the msgs array: 200 packets with 64 sizes and
  // 200 endpoints give 64.
  const std::size_t want = std::min({packets.size(), sizes.size(), eps.size(), std::size_t{128}});
  if (want == 0) return 0;
  UDPConn::Message msgs[128];
  for (std::size_t i = 0; i < want; ++i) msgs[i].buf = packets[i];

  while (!IsClosed() && !session->stop.Fired()) {
    auto conn = currentConn();
    if (!conn) {
      logger::Debug("Receiver waiting for socket rebind to complete");
      auto again = waitForRebind(*session);
      if (!again) return Fail(again.error());
      if (!*again) break;
      continue;
    }
    // Blocks without holding mu_, so CloseSocket can take the lock meanwhile. The stop signal lets
    // Close end this read without closing the socket.
    auto got = conn->ReadBatch(std::span(msgs, want), &session->stop, &session->readState);
    if (!got) {
      bool rebinding;
      {
        std::shared_lock lock(mu_);
        rebinding = rebinding_;
      }
      // Tested before the rebind case, so a session that was ended leaves the loop even if a
      // rebind is under way.
      if (got.error().Is(ErrorKind::Canceled)) break;
      if (!rebinding) return Fail(got.error());
      logger::Debug("Receive got error during rebind, waiting for new socket: {}", got.error());
      auto again = waitForRebind(*session);
      if (!again) return Fail(again.error());
      if (!*again) break;
      continue;
    }
    // Magic packets are answered or handed on here; the rest move to the front in order.
    std::size_t kept = 0;
    // Compacts in place. kept never exceeds i, so a copy cannot overwrite a datagram not yet
    // examined: if the first of three is magic, the second moves to slot 0, the third to slot 1,
    // and 2 is returned.
    for (std::size_t i = 0; i < static_cast<std::size_t>(*got); ++i) {
      auto datagram = packets[i].first(static_cast<std::size_t>(msgs[i].size));
      AddrPort sender{msgs[i].from.addr.Unmap(), msgs[i].from.port};
      if (handleMagic(datagram, sender)) continue;
      if (datagram.size() > packets[kept].size()) continue;
      if (kept != i) std::copy(datagram.begin(), datagram.end(), packets[kept].begin());
      sizes[kept] = msgs[i].size;
      eps[kept] = Endpoint::FromAddrPort(sender);
      ++kept;
    }
    // A batch made up wholly of consumed or dropped datagrams is not returned; the buffers are set
    // again and the loop reads on.
    if (kept > 0) return static_cast<int>(kept);
    for (std::size_t i = 0; i < want; ++i) msgs[i].buf = packets[i];
  }
  return Fail(ErrClosed());
}

Result<int> SharedBind::receiveInjected(const std::shared_ptr<Session>& session,
                                        std::span<std::span<uint8_t>> packets, std::span<int> sizes,
                                        std::span<Endpoint> eps) {
  auto packet = netstackPackets_.Recv(session->ctx.ctx);
  if (!packet) return Fail(ErrClosed());
  // The packet has already left the queue here, so one too large for the first buffer is dropped
  // and 0 is returned.
  if (packets.empty() || sizes.empty() || eps.empty() || packet->data.size() > packets[0].size()) return 0;
  std::copy(packet->data.begin(), packet->data.end(), packets[0].begin());
  sizes[0] = static_cast<int>(packet->data.size());
  eps[0] = packet->endpoint;
  return 1;
}

bool SharedBind::handleMagic(std::span<const uint8_t> datagram, const AddrPort& sender) {
  switch (ClassifyMagic(datagram)) {
    case MagicKind::None:
      return false;
    case MagicKind::Request: {
      if (!magicLimiter_.Allow(sender.addr, clock_.Now())) return true;  // consumed, unanswered
      auto reply = BuildMagicPacket(MagicKind::Response, MagicNonceOf(datagram));
      if (auto conn = currentConn()) (void)conn->WriteTo(reply, sender);
      return true;
    }
    case MagicKind::Response: {
      // The loaded pointer keeps the callback alive through the call, even if
      // SetMagicResponseCallback replaces it meanwhile; the old callback may therefore still be
      // running after it was cleared.
      auto callback = magicCallback_.load();
      if (callback && *callback) {
        (*callback)(sender, MagicNonceOf(datagram));
      } else {
        logger::Debug("Magic response received but no callback registered");
      }
      return true;
    }
  }
  return false;
}

Status SharedBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  if (IsClosed()) return Fail(ErrClosed());
  // Endpoints are values with their destination at hand, so there is nothing to decode.
  if (!ep.dst.IsValid()) return Fail("could not extract destination address from endpoint");
  // The flag spares ordinary sends the mutex. The connection and the endpoint are then looked up
  // under the lock, and the writes use a copy after it is released. Endpoints not in the set fall
  // through to the socket.
  if (netstackActive_.load(std::memory_order_acquire)) {
    std::shared_ptr<PacketConn> alt;
    {
      std::lock_guard lock(netstackMu_);
      if (netstackEndpoints_.contains(ep.dst)) alt = netstackConn_;
    }
    if (alt) {
      for (const auto& b : bufs) {
        // Stops at the first failure; buffers before it have already been written.
        if (auto st = alt->WriteTo(b, ep.dst); !st) return st;
      }
      return {};
    }
  }
  auto conn = currentConn();
  if (!conn) return Fail(ErrClosed());
  return conn->WriteBatchTo(bufs, ep.dst);
}

Result<Endpoint> SharedBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Failf("invalid endpoint {}", gofmt::Quote(text));
  return Endpoint::FromAddrPort(*ap);
}

Result<int> SharedBind::WriteToUDP(std::span<const uint8_t> data, const AddrPort& to) {
  if (IsClosed()) return Fail(ErrClosed());
  auto conn = currentConn();
  if (!conn) return Fail(ErrClosed());
  return conn->WriteTo(data, to);
}

void SharedBind::SetMagicResponseCallback(MagicResponseCallback callback) {
  if (!callback) {
    magicCallback_.store(nullptr);
    return;
  }
  magicCallback_.store(std::make_shared<const MagicResponseCallback>(std::move(callback)));
}

Result<uint16_t> SharedBind::CloseSocket() {
  std::unique_lock lock(mu_);
  if (IsClosed()) return Fail("bind is closed");
  // Set before the socket is closed, and under the same lock, so a receiver whose read fails
  // because of the close sees a rebind and waits instead of returning the error to the engine.
  rebinding_ = true;
  if (conn_) {
    logger::Debug("Closing UDP connection to release port {} (rebinding)", port_);
    (void)conn_->Close();
    conn_.reset();
  }
  return port_;
}

Status SharedBind::Rebind(std::unique_ptr<UDPConn> conn) {
  if (!conn) return Fail("newConn cannot be nil");
  {
    std::unique_lock lock(mu_);
    if (IsClosed()) return Fail("bind is closed");
    if (conn_) {
      logger::Debug("Closing old UDP connection during rebind");
      (void)conn_->Close();
    }
    conn_ = std::move(conn);
    conn_->EnableReceiveCoalescing();
    // Read again from the new socket, since its port and address may differ from those of the old
    // one.
    port_ = conn_->LocalPort();
    localAddr_ = conn_->LocalAddr();
    logger::Info("Rebound UDP socket to port {}", port_);
    rebinding_ = false;
  }
  rebindingCond_.notify_all();
  logger::Debug("Rebind complete, signalled waiting receivers");
  return {};
}

void SharedBind::RebindFailed(const Error& why) {
  {
    std::unique_lock lock(mu_);
    // Ignored unless CloseSocket has begun a rebind. rebinding_ stays true afterwards, so a later
    // Rebind can still complete the replacement.
    if (IsClosed() || !rebinding_) return;
    ++rebindFailures_;
    rebindError_ = why;
  }
  rebindingCond_.notify_all();
  logger::Debug("Rebind failed, signalled waiting receivers: {}", why);
}

bool SharedBind::InjectPacket(std::vector<uint8_t> data, const Endpoint& from) {
  if (IsClosed()) return false;
  return netstackPackets_.TrySend(InjectedPacket{std::move(data), from});
}

// A null connection turns the detour off but keeps the endpoint list, unlike ClearNetstackConn, so
// setting another connection later uses the same endpoints.
void SharedBind::SetNetstackConn(std::shared_ptr<PacketConn> conn) {
  std::lock_guard lock(netstackMu_);
  netstackConn_ = std::move(conn);
  netstackActive_.store(netstackConn_ != nullptr, std::memory_order_release);
}

std::shared_ptr<PacketConn> SharedBind::GetNetstackConn() const {
  std::lock_guard lock(netstackMu_);
  return netstackConn_;
}

void SharedBind::ClearNetstackConn() {
  std::lock_guard lock(netstackMu_);
  netstackConn_.reset();
  netstackEndpoints_.clear();
  netstackActive_.store(false, std::memory_order_release);
}

// Matching in Send is on the exact address and port. Adding an endpoint twice changes nothing, and
// it has no effect on sending until a connection is set.
void SharedBind::AddNetstackEndpoint(const AddrPort& endpoint) {
  std::lock_guard lock(netstackMu_);
  netstackEndpoints_.insert(endpoint);
}

}  // namespace norvan::bind
