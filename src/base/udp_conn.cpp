// What both UDPConn backends share: counting the calls in flight for Close, the
// single-datagram send and the choice of the address a datagram goes to.
#include "base/udp_conn.h"

#include <fmt/format.h>

#include "base/atomic_wait.h"

namespace norvan {

bool UDPConn::acquire() {
  users_.fetch_add(1);
  if (closed_.load()) {
    release();
    return false;
  }
  return true;
}

void UDPConn::release() {
  if (users_.fetch_sub(1) == 1) AtomicNotifyAll(users_);
}

void UDPConn::waitUntilUnused() {
  for (int n = users_.load(); n != 0; n = users_.load()) AtomicWait(users_, n);
}

Result<int> UDPConn::WriteTo(std::span<const uint8_t> data, const AddrPort& to) {
  std::span<const uint8_t> one[1] = {data};
  if (auto st = WriteBatchTo(one, to); !st) return Fail(st.error());
  return static_cast<int>(data.size());
}

Result<IPAddr> UDPConn::sendAddress(const AddrPort& to) const {
  // A dual-stack socket reaches IPv4 peers through their mapped form; an IPv4 socket
  // reaches a mapped address as the IPv4 address it stands for.
  IPAddr dst = v6_ ? (to.addr.Is4() ? IPAddr::FromV6Bytes(to.addr.As16().data()) : to.addr) : to.addr.Unmap();
  if (!v6_ && !dst.Is4()) {
    return Fail(Error(fmt::format("write udp {}->{}: address family not supported by protocol", local_.ToString(),
                                  to.ToString())));
  }
  return dst;
}

}  // namespace norvan
