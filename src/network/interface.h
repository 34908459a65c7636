// Addresses of the tunnel interface: the primary tunnel address and secondary addresses
// (the exit node's), each recorded in the network settings and added to the system.
//
// The system side is one backend per platform (interface_linux.cpp: rtnetlink through
// libnl-route-3). Functions are free and stateless apart from the settings record; system
// calls run without its lock. Any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/netip.h"

namespace norvan::network {

// "100.64.0.2" -> "100.64.0.2/32" (IPv6: /128); a CIDR text is returned as it is (trimmed).
// Errors: "tunnel IP is empty", "invalid tunnel IP %q: missing prefix length or malformed
// address: <cause>", "invalid tunnel CIDR %q: <cause>".
Result<std::string> NormalizeTunnelIP(const std::string& tunnelIP);

// Records the tunnel address with its mask and the MTU, and adds the address with the
// network's prefix length to the interface; with an empty name only the record changes.
// The MTU is only recorded here: it is set where the tunnel device is created.
Status ConfigureInterface(const std::string& interfaceName, const std::string& tunnelIP, int mtu);

// A secondary address (CIDR text) after the primary one, in the record and on the interface.
Status AddSecondaryAddress(const std::string& interfaceName, const std::string& cidr);
Status RemoveSecondaryAddress(const std::string& interfaceName, const std::string& cidr);

// Sets the interface administratively up (a new tunnel interface starts down on Linux,
// unlike a Wintun adapter). Errors: "failed to get interface %s: %v", "failed to bring
// interface up: %v".
Status SetInterfaceUp(const std::string& interfaceName);

// The system side of one unicast address on the named interface; the prefix length is the
// network's. Errors: "failed to get interface %s: %v", "failed to convert IP address",
// "failed to add IP address: %v" (also when it exists), "failed to remove IP address: %v".
Status AddInterfaceAddress(const std::string& interfaceName, const IPAddr& address, const Prefix& network);
Status RemoveInterfaceAddress(const std::string& interfaceName, const IPAddr& address, const Prefix& network);

// Deletes the named interface if it is a tunnel device, with everything on it (addresses,
// routes); false when there is no interface of that name. An interface of another kind is
// never touched: "interface %s is not a tunnel device". On Windows a Wintun adapter goes
// with the process that created it, so one that still exists belongs to a live process:
// "interface %s is held by a running process". Other errors: "failed to delete interface
// %s: %v".
Result<bool> DeleteTunnelInterface(const std::string& interfaceName);

}  // namespace norvan::network
