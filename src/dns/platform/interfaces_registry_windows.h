// The TCP/IP interface keys of the Windows registry, where each adapter keeps its DNS
// servers: `NameServer` (set statically, or by us on the tunnel interface) and
// `DhcpNameServer` (learnt from DHCP), plain text lists separated by commas or blanks.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/registry.h"

namespace norvan::dns::winreg {

// Under HKEY_LOCAL_MACHINE; one subkey per adapter, named by its GUID.
inline constexpr std::string_view kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// kInterfacesKey + "\" + guid.
std::string InterfaceKeyPath(std::string_view guid);

// The adapter's server list text: `NameServer` when present and not empty, else
// `DhcpNameServer` when present and not empty, else "".
std::string ServerListText(const platform::registry::Key& adapter);

}  // namespace norvan::dns::winreg
