// Shared pieces of the Windows backends of the interface and route functions: finding an
// interface by its name in the system's interface list, and converting between our
// addresses and the IP Helper API's socket address unions.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>  // before iphlpapi.h: its IP Helper rows need the IPv6 types
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace norvan::network::iphelper {

// The system's adapter list (GetAdaptersAddresses with `flags`) in a buffer that holds the
// IP_ADAPTER_ADDRESSES chain; ERROR_NO_DATA gives an empty buffer. Error: the call's.
Result<std::vector<unsigned char>> AdapterAddresses(ULONG flags);

// The index of the interface whose name (the alias the system shows, e.g. "norvan") is
// `name`; the error is the cause text of "failed to get interface".
Result<NET_IFINDEX> InterfaceIndex(const std::string& name);

// The interface's LUID: "failed to get interface %s: %v" or "failed to get LUID for
// interface %s: %v".
Result<NET_LUID> InterfaceLUID(const std::string& name);

SOCKADDR_INET ToSockaddrInet(const IPAddr& address);
IPAddr FromSockaddrInet(const SOCKADDR_INET& address);

}  // namespace norvan::network::iphelper
