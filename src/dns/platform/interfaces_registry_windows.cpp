/*
 * Builds adapter key paths and picks an adapter's DNS server text, passing over an empty static
 * value, which Windows leaves under DHCP.
 */
#include "dns/platform/interfaces_registry_windows.h"

namespace norvan::dns::winreg {

std::string InterfaceKeyPath(std::string_view guid) { return std::string(kInterfacesKey) + "\\" + std::string(guid); }

std::string ServerListText(const platform::registry::Key& adapter) {
  for (const char* name : {"NameServer", "DhcpNameServer"}) {
    auto value = adapter.GetString(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace norvan::dns::winreg
