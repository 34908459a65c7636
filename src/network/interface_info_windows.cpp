/*
 * Finds one adapter by its friendly name in a single snapshot of the system's adapter list and
 * turns that entry into an InterfaceInfo; an unknown name and an empty list give the same error.
 */
#include "network/interface_info.h"

#include "base/netip.h"
#include "base/win32.h"
#include "network/iphelper_windows.h"

namespace norvan::network {

Result<InterfaceInfo> LookupInterface(const std::string& name) {
  auto buf = iphelper::AdapterAddresses(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return Fail(Error::Wrap("route ip+net", buf.error()));
  if (buf->empty()) return Fail("route ip+net: no such network interface");
  // The entries, and the names and addresses they point to, live inside buf, so it must outlast
  // the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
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
