// Routes of the tunnel interface: one on-link route per remote subnet, recorded in the
// network settings and installed in the system's main routing table. Tunnel routes carry
// the metric of the prefer-local-routes switch (settings.h: 9999 lets a LAN route to the
// same destination win, 0 leaves only the interface metric), and removal matches that
// metric, so a route is only removed under the switch it was created with.
//
// The system side is one backend per platform (route_linux.cpp: rtnetlink through
// libnl-route-3). Any thread; system calls run without the settings lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace norvan::network {

// Records and installs a route per subnet (trimmed, empty texts skipped). Each failure is
// logged and the next subnet is tried; the source address is accepted and not used.
void AddRoutesWithSource(const std::vector<std::string>& subnets, const std::string& interfaceName,
                         const std::string& sourceAddress);
// The reverse of AddRoutesWithSource; failures are logged per subnet. Without an interface
// name only the records are removed.
void RemoveRoutes(const std::vector<std::string>& subnets, const std::string& interfaceName);

// Only the system route. Without a gateway the route is on-link on the interface (which must
// then be named). Errors: "invalid destination address: %v", "failed to convert destination
// IP", "failed to get interface %s: %v", "invalid gateway address: %s", "failed to convert
// gateway IP", "either gateway or interface must be specified", "failed to add route: %v".
// A route that the system holds already identically (the one the kernel adds for an
// address's subnet, or one of ours asked for twice) counts as added; on Linux that is the
// same destination, interface, gateway and metric, on Windows the same destination,
// interface and next hop (the system's identity of a route).
Status AddSystemRoute(const std::string& destination, const std::string& gateway, const std::string& interfaceName);
// Removes the first route to the destination in the main table; with an interface name it
// must also be on that interface and carry the current tunnel metric. Errors as above plus
// "failed to get route table: %v", "failed to delete route: %v", "route to %s not found".
Status RemoveSystemRoute(const std::string& destination, const std::string& interfaceName);

// One row of the system's main routing table.
struct SystemRoute {
  Prefix Destination;
  IPAddr Gateway;  // invalid for on-link routes
  int InterfaceIndex = 0;
  uint32_t Metric = 0;
};

// The main routing table of one family (IPv4 or IPv6), in the kernel's order.
Result<std::vector<SystemRoute>> ReadRouteTable(IPAddr::Family family);

}  // namespace norvan::network
