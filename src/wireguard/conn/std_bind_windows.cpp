// Windows backend of the standard bind: one dual-stack UDP socket (base/udp_conn.h) that
// reaches IPv4 peers through their mapped addresses, or an IPv4 socket alone where the host
// has no IPv6. Winsock offers no per-datagram source address on this path, so replies leave
// from the address routing picks; endpoints carry no source.
//
// Threads: the engine's receive task and any number of senders. Lock: mu_ guards the socket
// pointer; receive functions hold their own reference, so Close (which wakes them with a
// Closed error) never frees a socket under a reader.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/udp_conn.h"
#include "wireguard/conn/std_bind.h"

namespace norvan::wg::conn {
namespace {

constexpr int kBatchSize = 128;

class StdNetBind final : public Bind {
 public:
  ~StdNetBind() override { (void)Close(); }

  Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (conn_) return Fail("bind already open");
    auto conn = UDPConn::Listen(AddrPort{*IPAddr::Parse("::"), port});
    if (!conn) conn = UDPConn::Listen(AddrPort{IPAddr::V4(0, 0, 0, 0), port});  // no IPv6 here
    if (!conn) return Fail(conn.error());
    conn_ = std::shared_ptr<UDPConn>(std::move(*conn));
    std::shared_ptr<UDPConn> c = conn_;
    std::vector<ReceiveFunc> fns;
    fns.push_back([c](std::span<std::span<uint8_t>> packets, std::span<int> sizes, std::span<Endpoint> eps) {
      return receive(*c, packets, sizes, eps);
    });
    return std::pair(std::move(fns), c->LocalPort());
  }

  Status Close() override {
    std::shared_ptr<UDPConn> c;
    {
      std::lock_guard lock(mu_);
      c = std::move(conn_);
    }
    if (c) (void)c->Close();  // wakes the receivers with a Closed error
    return {};
  }

  // Windows has no socket mark; routing loops are avoided by the routes themselves.
  Status SetMark(uint32_t /*mark*/) override { return {}; }

  Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    std::shared_ptr<UDPConn> c;
    {
      std::lock_guard lock(mu_);
      c = conn_;
    }
    if (!c) return Fail(ErrClosed());
    return c->WriteBatchTo(bufs, AddrPort{ep.dst.addr.Unmap(), ep.dst.port});
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return Failf("invalid endpoint address: {}", text);
    ap->addr = ap->addr.Unmap();
    return Endpoint::FromAddrPort(*ap);
  }

  int BatchSize() override { return kBatchSize; }

 private:
  static Result<int> receive(UDPConn& c, std::span<std::span<uint8_t>> packets, std::span<int> sizes,
                             std::span<Endpoint> eps) {
    const std::size_t n = std::min<std::size_t>({packets.size(), sizes.size(), eps.size(), kBatchSize});
    if (n == 0) return 0;
    UDPConn::Message msgs[kBatchSize];
    for (std::size_t i = 0; i < n; ++i) msgs[i].buf = packets[i];
    auto got = c.ReadBatch(std::span(msgs, n));
    if (!got) return Fail(got.error());
    int count = 0;
    for (int i = 0; i < *got; ++i) {
      const auto& m = msgs[i];
      if (!m.from.addr.IsValid()) continue;
      const auto at = static_cast<std::size_t>(count);
      if (count != i) std::memmove(packets[at].data(), m.buf.data(), static_cast<std::size_t>(m.size));
      sizes[at] = m.size;
      eps[at] = Endpoint::FromAddrPort(AddrPort{m.from.addr.Unmap(), m.from.port});
      ++count;
    }
    return count;
  }

  std::mutex mu_;
  std::shared_ptr<UDPConn> conn_;
};

}  // namespace

std::unique_ptr<Bind> NewStdNetBind() { return std::make_unique<StdNetBind>(); }

}  // namespace norvan::wg::conn
