// An in-memory network for tests: FakeBinds registered on a FakeNetwork under an address
// and port exchange datagrams through queues. A bind can move to a new address (roaming),
// and a test can inject any datagram as if it came from anywhere.
//
// Threads: any. Locks: the network's mu_ guards its address map and a bind's mu_ its own
// state; neither is held while taking the other.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.h"
#include "wireguard/conn/bind.h"

namespace norvan::wg::conn {

struct FakeDatagram {
  std::vector<uint8_t> data;
  AddrPort from;
};
using FakeQueue = Channel<FakeDatagram>;

class FakeNetwork {
 public:
  // Delivers a datagram to whichever bind listens on `to`; false when none does.
  bool Deliver(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> datagram);
  // Sees every datagram sent through the network (tests capture traffic with it).
  using Tap = std::function<void(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> datagram)>;
  void SetTap(Tap tap);

 private:
  friend class FakeBind;
  void attach(const AddrPort& at, const std::shared_ptr<FakeQueue>& queue);
  void detach(const AddrPort& at, const std::shared_ptr<FakeQueue>& queue);
  std::mutex mu_;
  std::map<AddrPort, std::shared_ptr<FakeQueue>> queues_;
  Tap tap_;
};

class FakeBind final : public Bind {
 public:
  // `local` is the address the bind sends from; Open(0) keeps its port, Open(p) uses p.
  FakeBind(FakeNetwork& net, AddrPort local) : net_(net), local_(local) {}
  ~FakeBind() override { (void)Close(); }

  Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override;
  int BatchSize() override { return 32; }

  // Moves the bind to a new address (it keeps receiving, now there).
  void MoveTo(AddrPort local);
  AddrPort Local();
  uint64_t Sent() const { return sent_; }

 private:
  FakeNetwork& net_;
  std::mutex mu_;
  AddrPort local_;
  std::shared_ptr<FakeQueue> queue_;  // set while open
  std::atomic<uint64_t> sent_{0};
};

}  // namespace norvan::wg::conn
