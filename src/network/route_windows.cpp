// Windows backend of the system routes: IP forward entries of the IP Helper API. The tunnel
// metric becomes the route's own metric (added by the system to the interface metric), and
// removal matches it, as on the other platforms.
#include <memory>

#include "base/win32.h"
#include "logger/logger.h"
#include "network/iphelper_windows.h"
#include "network/route.h"
#include "network/settings.h"

namespace norvan::network {
namespace {

// The destination prefix of a CIDR text, host bits cleared; IPv4-mapped becomes IPv4.
Result<Prefix> destinationPrefix(const std::string& destination) {
  auto p = Prefix::ParseCIDR(destination);
  if (!p) return Wrapf(p.error(), "invalid destination address");
  Prefix masked = p->Masked();
  if (masked.addr.Is4In6() && masked.bits >= 96) masked = Prefix{masked.addr.Unmap(), masked.bits - 96};
  if (!masked.addr.Is4() && !masked.addr.Is6()) return Fail("failed to convert destination IP");
  return masked;
}

// The interface's LUID, or 0 without a name.
Result<NET_LUID> luidOrZero(const std::string& interfaceName) {
  if (interfaceName.empty()) return NET_LUID{};
  return iphelper::InterfaceLUID(interfaceName);
}

Prefix prefixOf(const IP_ADDRESS_PREFIX& p) { return Prefix{iphelper::FromSockaddrInet(p.Prefix), p.PrefixLength}; }

// Owns a table from GetIpForwardTable2.
struct TableDeleter {
  void operator()(MIB_IPFORWARD_TABLE2* t) const { FreeMibTable(t); }
};
using TablePtr = std::unique_ptr<MIB_IPFORWARD_TABLE2, TableDeleter>;

Result<TablePtr> forwardTable(IPAddr::Family family) {
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  ADDRESS_FAMILY af = family == IPAddr::Family::V6 ? AF_INET6 : AF_INET;
  if (DWORD rc = GetIpForwardTable2(af, &raw); rc != NO_ERROR) return Fail(win::ErrorFor("", rc));
  return TablePtr(raw);
}

}  // namespace

Status AddSystemRoute(const std::string& destination, const std::string& gateway, const std::string& interfaceName) {
  auto dest = destinationPrefix(destination);
  if (!dest) return Fail(dest.error());
  auto luid = luidOrZero(interfaceName);
  if (!luid) return Fail(luid.error());

  IPAddr nextHop;
  if (!gateway.empty()) {
    auto gw = IPAddr::Parse(gateway);
    if (!gw) return Failf("invalid gateway address: {}", gateway);
    nextHop = gw->Unmap();
    if (nextHop.family() != dest->addr.family()) return Fail("failed to convert gateway IP");
    logger::Info("Adding route to {} via gateway {} on interface {}", dest->ToString(), gateway, interfaceName);
  } else {
    if (interfaceName.empty()) return Fail("either gateway or interface must be specified");
    logger::Info("Adding route to {} via interface {}", dest->ToString(), interfaceName);
    // The unspecified address of the family makes the route on-link on the interface.
    nextHop = dest->addr.Is4() ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::Parse("::");
  }

  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid = *luid;
  row.DestinationPrefix.Prefix = iphelper::ToSockaddrInet(dest->addr);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(dest->bits);
  row.NextHop = iphelper::ToSockaddrInet(nextHop);
  row.Metric = static_cast<ULONG>(TunnelRouteMetric());
  row.Protocol = RouteProtocolNetMgmt;  // a static route set by a program
  DWORD rc = CreateIpForwardEntry2(&row);
  if (rc == ERROR_OBJECT_ALREADY_EXISTS) {
    // A route's identity here is destination, interface and next hop: the stack's own route
    // for an address's subnet is that route already, which is what was wanted.
    logger::Debug("Route to {} already exists", dest->ToString());
    return {};
  }
  if (rc != NO_ERROR) return Failf("failed to add route: {}", win::ErrorText(rc));
  return {};
}

Result<std::vector<SystemRoute>> ReadRouteTable(IPAddr::Family family) {
  auto table = forwardTable(family);
  if (!table) return Fail(table.error());
  std::vector<SystemRoute> rows;
  for (ULONG i = 0; i < (*table)->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = (*table)->Table[i];
    SystemRoute row;
    row.Destination = prefixOf(r.DestinationPrefix);
    if (!row.Destination.IsValid()) continue;
    IPAddr hop = iphelper::FromSockaddrInet(r.NextHop);
    if (hop.IsValid() && !hop.IsUnspecified()) row.Gateway = hop;
    row.InterfaceIndex = static_cast<int>(r.InterfaceIndex);
    row.Metric = r.Metric;
    rows.push_back(row);
  }
  return rows;
}

Status RemoveSystemRoute(const std::string& destination, const std::string& interfaceName) {
  auto dest = destinationPrefix(destination);
  if (!dest) return Fail(dest.error());
  auto luid = luidOrZero(interfaceName);
  if (!luid) return Fail(luid.error());

  auto table = forwardTable(dest->addr.family());
  if (!table) return Wrapf(table.error(), "failed to get route table");
  const ULONG metric = static_cast<ULONG>(TunnelRouteMetric());
  for (ULONG i = 0; i < (*table)->NumEntries; ++i) {
    MIB_IPFORWARD_ROW2& row = (*table)->Table[i];
    if (prefixOf(row.DestinationPrefix) != *dest) continue;
    // With an interface the route must be ours: on it and with the current tunnel metric.
    if (!interfaceName.empty() && (row.InterfaceLuid.Value != luid->Value || row.Metric != metric)) continue;
    logger::Info("Removing route to {} on interface {}", dest->ToString(), interfaceName);
    if (DWORD rc = DeleteIpForwardEntry2(&row); rc != NO_ERROR) {
      return Failf("failed to delete route: {}", win::ErrorText(rc));
    }
    return {};
  }
  return Failf("route to {} not found", dest->ToString());
}

}  // namespace norvan::network
