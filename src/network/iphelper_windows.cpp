/*
 * Fetches the system's adapter list, resolves a friendly name to an interface index through it,
 * and turns that index into a LUID. Each name lookup fetches a new list, so nothing is cached
 * between calls. Two converters carry addresses into and out of the API's socket address union,
 * with the port left out.
 */
#include "network/iphelper_windows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/win32.h"

namespace norvan::network::iphelper {

Result<std::vector<unsigned char>> AdapterAddresses(ULONG flags) {
  // The list's size changes as adapters come and go: retry with the size it asks for.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Presetting the overflow code lets the first pass run; after four overflows in a row, that code
  // is returned as the error.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
  if (rc != NO_ERROR) return Fail(win::ErrorFor("GetAdaptersAddresses", rc));
  return buf;
}

Result<NET_IFINDEX> InterfaceIndex(const std::string& name) {
  auto buf = AdapterAddresses(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                              GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!buf) return Fail(buf.error());
  if (buf->empty()) return Fail("no such network interface");
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    if (a->FriendlyName == nullptr || win::Narrow(a->FriendlyName) != name) continue;
    // IfIndex is 0 when the adapter has no IPv4, so the IPv6 index stands in; an entry with
    // neither is passed over.
    NET_IFINDEX index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (index != 0) return index;
  }
  return Fail("no such network interface");
}

Result<NET_LUID> InterfaceLUID(const std::string& name) {
  auto index = InterfaceIndex(name);
  if (!index) return Failf("failed to get interface {}: {}", name, index.error());
  NET_LUID luid{};
  if (DWORD rc = ConvertInterfaceIndexToLuid(*index, &luid); rc != NO_ERROR) {
    return Failf("failed to get LUID for interface {}: {}", name, win::ErrorText(rc));
  }
  return luid;
}

SOCKADDR_INET ToSockaddrInet(const IPAddr& address) {
  SOCKADDR_INET out{};
  sockaddr_storage ss{};
  unsigned len = address.ToSockaddr(0, &ss);
  // The zeroed union keeps the bytes after a shorter IPv4 address at 0, and the cap stops the copy
  // at the union's end.
  std::memcpy(&out, &ss, std::min<std::size_t>(len, sizeof out));
  return out;
}

IPAddr FromSockaddrInet(const SOCKADDR_INET& address) {
  return IPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&address)).first;
}

}  // namespace norvan::network::iphelper
