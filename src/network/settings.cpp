/*
 * Holds the process-wide record of the tunnel's network settings and renders it as JSON. Setters
 * change the one shared record under an exclusive lock, and readers get a copy taken under a
 * shared lock. Subnet texts are first parsed into a route of destination, mask and gateway, which
 * is then added to or removed from the included routes. Nothing here touches the system's own
 * configuration. The prefer-local switch lives apart from the record as an atomic.
 */
#include "network/settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "logger/logger.h"

namespace norvan::network {
namespace {

// Guards settings and is not recursive: a function holding it must not call another one here that
// locks. preferLocal is read and written without it.
std::shared_mutex settingsMu;
NetworkSettings settings;
std::atomic<bool> preferLocal{false};

// A template because json and ordered_json are distinct types; both get the same fields. The
// destination is written even when empty, the other fields only when set.
template <class Json>
void routeToJson(Json& j, const IPv4Route& r) {
  j = Json::object();
  j["destination_address"] = r.DestinationAddress;
  if (!r.SubnetMask.empty()) j["subnet_mask"] = r.SubnetMask;
  if (!r.GatewayAddress.empty()) j["gateway_address"] = r.GatewayAddress;
  if (r.IsDefault) j["is_default"] = true;
}

template <class Json>
void settingsToJson(Json& j, const NetworkSettings& s) {
  j = Json::object();
  if (!s.TunnelRemoteAddress.empty()) j["tunnel_remote_address"] = s.TunnelRemoteAddress;
  // Tests whether an MTU was set, not its value, so an MTU set to 0 is still written.
  if (s.MTU) j["mtu"] = *s.MTU;
  if (!s.DNSServers.empty()) j["dns_servers"] = s.DNSServers;
  if (!s.IPv4Addresses.empty()) j["ipv4_addresses"] = s.IPv4Addresses;
  if (!s.IPv4SubnetMasks.empty()) j["ipv4_subnet_masks"] = s.IPv4SubnetMasks;
  auto routes = [](const std::vector<IPv4Route>& list) {
    Json arr = Json::array();
    for (const auto& r : list) {
      Json e;
      routeToJson(e, r);
      arr.push_back(std::move(e));
    }
    return arr;
  };
  if (!s.IPv4IncludedRoutes.empty()) j["ipv4_included_routes"] = routes(s.IPv4IncludedRoutes);
  if (!s.IPv4ExcludedRoutes.empty()) j["ipv4_excluded_routes"] = routes(s.IPv4ExcludedRoutes);
}

Result<IPv4Route> routeForSubnet(const std::string& subnet, const std::string& gateway) {
  auto p = Prefix::Parse(subnet);
  if (!p) return Failf("failed to parse subnet {}: invalid CIDR address: {}", subnet, subnet);
  return IPv4Route{p->Masked().addr.ToString(), MaskText(*p), gateway, false};
}

}  // namespace

std::string IPv4Route::ToString() const {
  return gofmt::GoRecord()
      .Field("DestinationAddress", DestinationAddress)
      .Field("SubnetMask", SubnetMask)
      .Field("GatewayAddress", GatewayAddress)
      .Field("IsDefault", IsDefault)
      .Str();
}

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of the types. The ordered_json pair keeps the order in which fields are written; plain json
// sorts the keys.
void to_json(nlohmann::json& j, const IPv4Route& r) { routeToJson(j, r); }
void to_json(nlohmann::json& j, const NetworkSettings& s) { settingsToJson(j, s); }
void to_json(nlohmann::ordered_json& j, const IPv4Route& r) { routeToJson(j, r); }
void to_json(nlohmann::ordered_json& j, const NetworkSettings& s) { settingsToJson(j, s); }

// Builds the mask byte by byte, giving each byte its share of the prefix, clamped to 0 to 8 bits.
// For an IPv4 /20 the shares are 8, 8, 4 and 0, which gives 255.255.240.0.
std::string MaskText(const Prefix& p) {
  uint8_t mask[16] = {};
  int len = p.addr.Is4() ? 4 : 16;
  for (int i = 0; i < len; ++i) {
    int bits = std::clamp(p.bits - i * 8, 0, 8);
    // The cast keeps the low byte: a share of 4 gives 0xff0, stored as 0xf0, and a share of 0
    // gives 0xff00, stored as 0.
    mask[i] = static_cast<uint8_t>(0xff << (8 - bits));
  }
  return p.addr.Is4() ? IPAddr::FromV4Bytes(mask).ToString() : IPAddr::FromV6Bytes(mask).ToString();
}

void SetMTU(int mtu) {
  std::unique_lock lock(settingsMu);
  settings.MTU = mtu;
  logger::Info("Set MTU: {}", mtu);
}

void SetDNSServers(std::vector<std::string> servers) {
  std::unique_lock lock(settingsMu);
  settings.DNSServers = std::move(servers);
  // Logs the stored list, because the parameter has been moved from.
  logger::Info("Set DNS servers: {}", gofmt::V(settings.DNSServers));
}

void SetIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> masks) {
  // Both lists change under one lock, so no reader sees new addresses beside old masks.
  std::unique_lock lock(settingsMu);
  settings.IPv4Addresses = std::move(addresses);
  settings.IPv4SubnetMasks = std::move(masks);
  logger::Info("Set IPv4 addresses: {}, subnet masks: {}", gofmt::V(settings.IPv4Addresses),
               gofmt::V(settings.IPv4SubnetMasks));
}

// Needs an address already in the list, since the first entry counts as the primary. Duplicates
// are found by address alone: adding a present address with another mask succeeds and leaves the
// old mask.
Status AddIPv4Address(const std::string& address, const std::string& mask) {
  std::unique_lock lock(settingsMu);
  if (settings.IPv4Addresses.empty()) {
    return Failf("cannot add secondary IPv4 address {}: no primary address configured yet", address);
  }
  auto& addrs = settings.IPv4Addresses;
  if (std::find(addrs.begin(), addrs.end(), address) != addrs.end()) {
    logger::Info("IPv4 address already exists: {}", address);
    return {};
  }
  // Address and mask are appended together because RemoveIPv4Address pairs them by index.
  addrs.push_back(address);
  settings.IPv4SubnetMasks.push_back(mask);
  logger::Info("Added IPv4 address: {}/{}", address, mask);
  return {};
}

void RemoveIPv4Address(const std::string& address) {
  std::unique_lock lock(settingsMu);
  auto& addrs = settings.IPv4Addresses;
  auto it = std::find(addrs.begin(), addrs.end(), address);
  if (it == addrs.end()) {
    logger::Info("IPv4 address not found for removal: {}", address);
    return;
  }
  // Taken before the erase, which invalidates the iterator.
  auto index = static_cast<std::size_t>(it - addrs.begin());
  addrs.erase(it);
  auto& masks = settings.IPv4SubnetMasks;
  // SetIPv4Settings accepts lists of different lengths, so the address may have no mask at its
  // index.
  if (index < masks.size()) masks.erase(masks.begin() + static_cast<std::ptrdiff_t>(index));
  logger::Info("Removed IPv4 address: {}", address);
}

// The only place that appends to this list; refusing duplicates keeps each route there once, so a
// single erase removes it fully.
void AddIPv4IncludedRoute(const IPv4Route& route) {
  std::unique_lock lock(settingsMu);
  auto& routes = settings.IPv4IncludedRoutes;
  if (std::find(routes.begin(), routes.end(), route) != routes.end()) {
    logger::Info("IPv4 included route already exists: {}", route.ToString());
    return;
  }
  routes.push_back(route);
  logger::Info("Added IPv4 included route: {}", route.ToString());
}

// An unknown route is logged and otherwise ignored, so a repeated removal changes nothing.
void RemoveIPv4IncludedRoute(const IPv4Route& route) {
  std::unique_lock lock(settingsMu);
  auto& routes = settings.IPv4IncludedRoutes;
  auto it = std::find(routes.begin(), routes.end(), route);
  if (it == routes.end()) {
    logger::Info("IPv4 included route not found for removal: {}", route.ToString());
    return;
  }
  routes.erase(it);
  logger::Info("Removed IPv4 included route: {}", route.ToString());
}

// Leaves the prefer-local switch as it was.
void ClearNetworkSettings() {
  std::unique_lock lock(settingsMu);
  settings = NetworkSettings{};
  logger::Info("Cleared all network settings");
}

// The copy is made before the lock is released; later changes do not show in it.
NetworkSettings GetSettings() {
  std::shared_lock lock(settingsMu);
  return settings;
}

// Fails only when the subnet does not parse, and then the record is unchanged. A route already
// present counts as success.
Status AddRouteForNetworkConfigWithGateway(const std::string& subnet, const std::string& gateway) {
  auto route = routeForSubnet(subnet, gateway);
  if (!route) return Fail(route.error());
  AddIPv4IncludedRoute(*route);
  return {};
}

// Pass the gateway used when adding, as it becomes part of the route that is looked up. A route
// that is not recorded still gives success.
Status RemoveRouteForNetworkConfigWithGateway(const std::string& subnet, const std::string& gateway) {
  auto route = routeForSubnet(subnet, gateway);
  if (!route) return Fail(route.error());
  RemoveIPv4IncludedRoute(*route);
  return {};
}

// Only stores the switch; routes already installed are not rewritten.
void SetPreferLocalRoutes(bool prefer) { preferLocal.store(prefer); }
bool PreferLocalRoutes() { return preferLocal.load(); }

}  // namespace norvan::network
