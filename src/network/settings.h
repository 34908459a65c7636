// The process-wide record of what the daemon configured on its tunnel interface: MTU, DNS
// servers, addresses with masks and the routes it added. The local API reports it in the
// status and the routing report reads it; the system state itself is changed by the
// interface and route functions, which also keep this record up to date.
//
// Locks: one reader/writer lock; setters hold it for their change and log line,
// GetSettings for its copy. The prefer-local-routes switch is an atomic.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/netip.h"

namespace norvan::network {

struct IPv4Route {
  std::string DestinationAddress;  // network address, host bits cleared
  std::string SubnetMask;          // "255.255.0.0"
  std::string GatewayAddress;      // as the caller gave it, often empty
  bool IsDefault = false;

  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
  // "{DestinationAddress:10.1.0.0 SubnetMask:255.255.0.0 GatewayAddress: IsDefault:false}"
  std::string ToString() const;
};

struct NetworkSettings {
  std::string TunnelRemoteAddress;
  std::optional<int> MTU;
  std::vector<std::string> DNSServers;
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> IPv4SubnetMasks;
  std::vector<IPv4Route> IPv4IncludedRoutes;
  std::vector<IPv4Route> IPv4ExcludedRoutes;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// Snake-case keys; empty members (and an unset MTU) are left out.
void to_json(nlohmann::json& j, const IPv4Route& r);
void to_json(nlohmann::json& j, const NetworkSettings& s);
void to_json(nlohmann::ordered_json& j, const IPv4Route& r);
void to_json(nlohmann::ordered_json& j, const NetworkSettings& s);

// The mask of a prefix in address form: 255.255.0.0 for a /16 (IPv6 masks in IPv6 form).
std::string MaskText(const Prefix& p);

void SetMTU(int mtu);
void SetDNSServers(std::vector<std::string> servers);
void SetIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> masks);
Status AddIPv4Address(const std::string& address, const std::string& mask);
void RemoveIPv4Address(const std::string& address);
void AddIPv4IncludedRoute(const IPv4Route& route);
void RemoveIPv4IncludedRoute(const IPv4Route& route);
void ClearNetworkSettings();
NetworkSettings GetSettings();

// Record-only routes: the subnet's network address and mask with the given gateway.
Status AddRouteForNetworkConfigWithGateway(const std::string& subnet, const std::string& gateway);
Status RemoveRouteForNetworkConfigWithGateway(const std::string& subnet, const std::string& gateway);

// Route metric switch: 9999 for tunnel routes when set (a LAN route to the same destination
// wins), 0 otherwise. Set once per tunnel start, before routes are added.
void SetPreferLocalRoutes(bool prefer);
bool PreferLocalRoutes();
inline int TunnelRouteMetric() { return PreferLocalRoutes() ? 9999 : 0; }

}  // namespace norvan::network
