// Small owners of libnl-route-3 objects for the Linux backends of the interface and route
// functions. A socket is opened per operation: operations are rare, and a socket made on
// the calling thread talks to that thread's network namespace.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/netip.h"

struct nl_sock;
struct nl_addr;

namespace norvan::network::netlink {

struct SockDeleter {
  void operator()(nl_sock* s) const;
};
struct AddrDeleter {
  void operator()(nl_addr* a) const;
};
using Socket = std::unique_ptr<nl_sock, SockDeleter>;
using Addr = std::unique_ptr<nl_addr, AddrDeleter>;

// A connected NETLINK_ROUTE socket.
Result<Socket> Connect();
// libnl's text for a (negative) libnl error code, e.g. "Object exists".
Error LibnlError(int code);
// The index of a named interface; the error is the cause text of "failed to get interface".
Result<int> InterfaceIndex(const std::string& name);
// An nl_addr holding `address` with `prefixLen`.
Addr MakeAddr(const IPAddr& address, int prefixLen);
// The prefix an nl_addr holds (invalid when it is empty or of another family).
Prefix PrefixOf(nl_addr* a);

}  // namespace norvan::network::netlink
