#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "base/netip.h"
#include "base/win32.h"
#include "network/interface_info.h"

namespace norvan::network {

Result<InterfaceInfo> LookupInterface(const std::string& name) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return Fail("route ip+net: no such network interface");
  if (rc != NO_ERROR) return Fail(Error::Wrap("route ip+net", win::ErrorFor("GetAdaptersAddresses", rc)));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->FriendlyName == nullptr || win::Narrow(a->FriendlyName) != name) continue;
    InterfaceInfo info{.Name = name, .MTU = static_cast<int>(a->Mtu), .Addresses = {}};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto [ip, port] = IPAddr::FromSockaddr(u->Address.lpSockaddr);
      (void)port;
      if (ip.IsValid()) info.Addresses.push_back(fmt::format("{}/{}", ip.ToString(), u->OnLinkPrefixLength));
    }
    return info;
  }
  return Fail("route ip+net: no such network interface");
}

}  // namespace norvan::network
