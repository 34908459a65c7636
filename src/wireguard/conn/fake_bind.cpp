#include "wireguard/conn/fake_bind.h"

#include <cstring>

namespace norvan::wg::conn {

bool FakeNetwork::Deliver(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> datagram) {
  std::lock_guard lock(mu_);
  if (tap_) tap_(from, to, datagram);
  auto it = binds_.find(to);
  return it != binds_.end() && it->second->enqueue(from, datagram);
}

void FakeNetwork::SetTap(Tap tap) {
  std::lock_guard lock(mu_);
  tap_ = std::move(tap);
}

void FakeNetwork::attach(const AddrPort& at, FakeBind* bind) {
  std::lock_guard lock(mu_);
  binds_[at] = bind;
}

void FakeNetwork::detach(const AddrPort& at, FakeBind* bind) {
  std::lock_guard lock(mu_);
  auto it = binds_.find(at);
  if (it != binds_.end() && it->second == bind) binds_.erase(it);
}

bool FakeBind::enqueue(const AddrPort& from, std::span<const uint8_t> data) {
  std::shared_ptr<Channel<Datagram>> q;
  {
    std::lock_guard lock(mu_);
    q = queue_;
  }
  return q && q->TrySend(Datagram{std::vector<uint8_t>(data.begin(), data.end()), from});
}

Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> FakeBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (open_) return Fail("bind already open");
  if (port != 0) local_.port = port;
  auto q = std::make_shared<Channel<Datagram>>(4096);
  queue_ = q;
  open_ = true;
  net_.attach(local_, this);
  ReceiveFunc fn = [q](std::span<std::span<uint8_t>> packets, std::span<int> sizes, std::span<Endpoint> eps) -> Result<int> {
    auto first = q->Recv();
    if (!first) return Fail(ErrClosed());
    int n = 0;
    std::optional<Datagram> d = std::move(first);
    while (d) {
      std::size_t len = std::min(d->data.size(), packets[static_cast<std::size_t>(n)].size());
      std::memcpy(packets[static_cast<std::size_t>(n)].data(), d->data.data(), len);
      sizes[static_cast<std::size_t>(n)] = static_cast<int>(len);
      eps[static_cast<std::size_t>(n)] = Endpoint::FromAddrPort(d->from);
      if (++n == static_cast<int>(packets.size())) break;
      d = q->TryRecv();
    }
    return n;
  };
  return std::pair(std::vector<ReceiveFunc>{fn}, local_.port);
}

Status FakeBind::Close() {
  std::shared_ptr<Channel<Datagram>> q;
  {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    open_ = false;
    q = std::move(queue_);
    net_.detach(local_, this);
  }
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
  std::lock_guard lock(mu_);
  if (open_) {
    net_.detach(local_, this);
    net_.attach(local, this);
  }
  local_ = local;
}

AddrPort FakeBind::Local() {
  std::lock_guard lock(mu_);
  return local_;
}

}  // namespace norvan::wg::conn
