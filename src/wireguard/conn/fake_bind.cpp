/*
 * Passes datagrams between binds in memory, with the network's map from address to queue standing
 * in for routing. Open creates a queue and attaches it under the bind's address, Send looks up the
 * destination's queue through Deliver, and the receive function drains its own. Close detaches the
 * queue and then closes it, which ends the receiver.
 */
#include "wireguard/conn/fake_bind.h"

#include <cstring>

namespace norvan::wg::conn {

bool FakeNetwork::Deliver(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> datagram) {
  std::shared_ptr<FakeQueue> q;
  {
    std::lock_guard lock(mu_);
    // The tap runs with mu_ held, before the lookup, so it also sees datagrams without a receiver.
    // It must not call back into this network, since the mutex is not recursive.
    if (tap_) tap_(from, to, datagram);
    auto it = queues_.find(to);
    if (it == queues_.end()) return false;
    q = it->second;
  }
  // The bytes are copied because the span belongs to the sender; q keeps the queue alive after the
  // lock is released.
  return q->TrySend(FakeDatagram{std::vector<uint8_t>(datagram.begin(), datagram.end()), from});
}

void FakeNetwork::SetTap(Tap tap) {
  std::lock_guard lock(mu_);
  tap_ = std::move(tap);
}

void FakeNetwork::attach(const AddrPort& at, const std::shared_ptr<FakeQueue>& queue) {
  std::lock_guard lock(mu_);
  queues_[at] = queue;
}

void FakeNetwork::detach(const AddrPort& at, const std::shared_ptr<FakeQueue>& queue) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(at);
  // Another bind may have attached at this address since; its queue must stay.
  if (it != queues_.end() && it->second == queue) queues_.erase(it);
}

Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> FakeBind::Open(uint16_t port) {
  auto q = std::make_shared<FakeQueue>(4096);
  AddrPort at;
  {
    std::lock_guard lock(mu_);
    if (queue_) return Fail("bind already open");
    if (port != 0) local_.port = port;
    queue_ = q;
    at = local_;
  }
  net_.attach(at, q);
  // Capturing q by value keeps the queue usable after Close has cleared queue_.
  ReceiveFunc fn = [q](std::span<std::span<uint8_t>> packets, std::span<int> sizes, std::span<Endpoint> eps) -> Result<int> {
    auto first = q->Recv();
    if (!first) return Fail(ErrClosed());
    int n = 0;
    std::optional<FakeDatagram> d = std::move(first);
    while (d) {
      auto i = static_cast<std::size_t>(n);
      // A datagram longer than the buffer is cut: 1500 bytes into 1280 reports 1280.
      std::size_t len = std::min(d->data.size(), packets[i].size());
      if (len > 0) std::memcpy(packets[i].data(), d->data.data(), len);
      sizes[i] = static_cast<int>(len);
      eps[i] = Endpoint::FromAddrPort(d->from);
      // Stops before TryRecv, so no datagram is taken from the queue without a slot to hold it.
      if (++n == static_cast<int>(packets.size())) break;
      d = q->TryRecv();
    }
    return n;
  };
  return std::pair(std::vector<ReceiveFunc>{fn}, at.port);
}

Status FakeBind::Close() {
  std::shared_ptr<FakeQueue> q;
  AddrPort at;
  {
    std::lock_guard lock(mu_);
    if (!queue_) return {};
    // Emptying queue_ under the lock makes a repeated Close, such as the destructor's, return
    // early.
    q = std::move(queue_);
    at = local_;
  }
  net_.detach(at, q);
  q->Close();
  return {};
}

Status FakeBind::Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) {
  AddrPort from = Local();
  for (auto& b : bufs) {
    ++sent_;
    net_.Deliver(from, ep.dst, b);  // like UDP: a datagram nobody receives is lost silently
  }
  return {};
}

Result<Endpoint> FakeBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Failf("invalid endpoint {}", text);
  return Endpoint::FromAddrPort(*ap);
}

void FakeBind::MoveTo(AddrPort local) {
  std::shared_ptr<FakeQueue> q;
  AddrPort old;
  {
    std::lock_guard lock(mu_);
    old = local_;
    local_ = local;
    q = queue_;
  }
  // The same queue moves along, so existing receive functions keep working; a closed bind only
  // records the address for its next Open.
  if (q) {
    net_.detach(old, q);
    net_.attach(local, q);
  }
}

AddrPort FakeBind::Local() {
  std::lock_guard lock(mu_);
  return local_;
}

}  // namespace norvan::wg::conn
