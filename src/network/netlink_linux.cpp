/*
 * Wraps the libnl calls that the Linux route code shares: opening a route socket, resolving an
 * interface name, and turning addresses into nl_addr objects and back. Owned objects come back in
 * smart pointers whose deleters release them, so an early return leaks nothing.
 */
#include "network/netlink_linux.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

namespace norvan::network::netlink {

void SockDeleter::operator()(nl_sock* s) const { nl_socket_free(s); }
// Drops one reference; an object that took its own, such as a route given the address, keeps it
// alive.
void AddrDeleter::operator()(nl_addr* a) const { nl_addr_put(a); }

Error LibnlError(int code) { return Error(nl_geterror(code)); }

Result<Socket> Connect() {
  Socket sock(nl_socket_alloc());
  if (!sock) return Fail("netlink: out of memory");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) return Fail(LibnlError(err));
  return sock;
}

Result<int> InterfaceIndex(const std::string& name) {
  // IF_NAMESIZE counts the terminating NUL, so with 16 the longest name accepted has 15
  // characters.
  if (name.empty() || name.size() >= IF_NAMESIZE) return Fail("no such network interface");
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return Fail("no such network interface");
  return static_cast<int>(index);
}

// Null when libnl cannot allocate, so callers test the result.
Addr MakeAddr(const IPAddr& address, int prefixLen) {
  Addr a(nl_addr_build(address.Is4() ? AF_INET : AF_INET6, address.data(), address.size()));
  if (a) nl_addr_set_prefixlen(a.get(), prefixLen);
  return a;
}

Prefix PrefixOf(nl_addr* a) {
  if (!a) return {};
  const auto* bytes = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  int family = nl_addr_get_family(a);
  unsigned len = nl_addr_get_len(a);
  int bits = static_cast<int>(nl_addr_get_prefixlen(a));
  if (family == AF_INET) {
    uint8_t zero[4] = {};
    return Prefix{IPAddr::FromV4Bytes(len == 4 ? bytes : zero), bits};
  }
  if (family == AF_INET6) {
    uint8_t zero[16] = {};
    return Prefix{IPAddr::FromV6Bytes(len == 16 ? bytes : zero), bits};
  }
  return {};
}

}  // namespace norvan::network::netlink
