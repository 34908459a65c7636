/*
 * Answers a lookup by name from three system sources: the name table for existence, an ioctl for
 * the MTU, and the list of every interface's addresses, filtered down to the one asked for. A bad
 * name or a failed address list gives an error, while a failed MTU query only leaves MTU at 0.
 * Each call reads afresh and keeps nothing.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/netip.h"
#include "base/unique_fd.h"
#include "network/interface_info.h"

namespace norvan::network {

namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

}  // namespace

Result<InterfaceInfo> LookupInterface(const std::string& name) {
  // The length check also guards the copy into ifr_name below, which holds IFNAMSIZ bytes; the
  // zeroed request then supplies the terminator.
  if (name.empty() || name.size() >= IFNAMSIZ || ::if_nametoindex(name.c_str()) == 0) {
    return Fail("route ip+net: no such network interface");
  }
  InterfaceInfo info{.Name = name, .MTU = 0, .Addresses = {}};
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  if (fd && ::ioctl(fd.get(), SIOCGIFMTU, &req) == 0) info.MTU = req.ifr_mtu;

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(ErrnoError("route ip+net", errno));
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || name != a->ifa_name) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    auto [ip, port] = IPAddr::FromSockaddr(a->ifa_addr);
    (void)port;
    info.Addresses.push_back(fmt::format("{}/{}", ip.ToString(), prefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return info;
}

}  // namespace norvan::network
