// Linux backend of the system routes: RTM_NEWROUTE/RTM_DELROUTE/RTM_GETROUTE on the main
// table through libnl-route-3. The tunnel metric becomes the route's priority, which is part
// of a route's identity on Linux, so routes that differ only in metric are distinct.
#include <linux/rtnetlink.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include "logger/logger.h"
#include "network/netlink_linux.h"
#include "network/route.h"
#include "network/settings.h"

namespace norvan::network {
namespace {

struct RouteDeleter {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using RoutePtr = std::unique_ptr<rtnl_route, RouteDeleter>;

// The destination prefix of a CIDR text, host bits cleared; IPv4-mapped becomes IPv4.
Result<Prefix> destinationPrefix(const std::string& destination) {
  auto p = Prefix::ParseCIDR(destination);
  if (!p) return Wrapf(p.error(), "invalid destination address");
  Prefix masked = p->Masked();
  if (masked.addr.Is4In6() && masked.bits >= 96) masked = Prefix{masked.addr.Unmap(), masked.bits - 96};
  if (!masked.addr.Is4() && !masked.addr.Is6()) return Fail("failed to convert destination IP");
  return masked;
}

Result<int> interfaceIndexOrZero(const std::string& interfaceName) {
  if (interfaceName.empty()) return 0;
  auto index = netlink::InterfaceIndex(interfaceName);
  if (!index) return Failf("failed to get interface {}: {}", interfaceName, index.error());
  return *index;
}

enum class RouteOp { Add, Delete };

// A main-table route object for `row`. For a deletion, protocol and scope are left open (0
// and "nowhere" match any), so a row read from the table matches whoever created it.
Result<RoutePtr> routeObject(const SystemRoute& row, RouteOp op) {
  RoutePtr route(rtnl_route_alloc());
  auto dst = netlink::MakeAddr(row.Destination.addr, row.Destination.bits);
  if (!route || !dst) return Fail("out of memory");
  int family = row.Destination.addr.Is4() ? AF_INET : AF_INET6;
  rtnl_route_set_family(route.get(), static_cast<uint8_t>(family));
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  if (op == RouteOp::Add) {
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_scope(route.get(), row.Gateway.IsValid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  } else {
    rtnl_route_set_protocol(route.get(), 0);
    rtnl_route_set_scope(route.get(), RT_SCOPE_NOWHERE);
  }
  rtnl_route_set_priority(route.get(), row.Metric);
  if (int err = rtnl_route_set_dst(route.get(), dst.get()); err < 0) return Fail(netlink::LibnlError(err));
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return Fail("out of memory");
  if (row.InterfaceIndex > 0) rtnl_route_nh_set_ifindex(nh, row.InterfaceIndex);
  if (row.Gateway.IsValid()) {
    auto gw = netlink::MakeAddr(row.Gateway, row.Gateway.BitLen());
    if (gw) rtnl_route_nh_set_gateway(nh, gw.get());
  }
  rtnl_route_add_nexthop(route.get(), nh);  // the route owns it now
  return route;
}

// Whether the main table holds a route to the same destination through the same interface
// and gateway with the same metric.
bool holdsIdentical(const SystemRoute& wanted) {
  auto table = ReadRouteTable(wanted.Destination.addr.family());
  if (!table) return false;
  for (const auto& row : *table) {
    if (row.Destination == wanted.Destination && row.Metric == wanted.Metric && row.Gateway == wanted.Gateway &&
        (wanted.InterfaceIndex == 0 || row.InterfaceIndex == wanted.InterfaceIndex)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status AddSystemRoute(const std::string& destination, const std::string& gateway, const std::string& interfaceName) {
  auto dest = destinationPrefix(destination);
  if (!dest) return Fail(dest.error());
  auto index = interfaceIndexOrZero(interfaceName);
  if (!index) return Fail(index.error());

  SystemRoute row{*dest, IPAddr(), *index, static_cast<uint32_t>(TunnelRouteMetric())};
  if (!gateway.empty()) {
    auto gw = IPAddr::Parse(gateway);
    if (!gw) return Failf("invalid gateway address: {}", gateway);
    row.Gateway = gw->Unmap();
    if (row.Gateway.family() != dest->addr.family()) return Fail("failed to convert gateway IP");
    logger::Info("Adding route to {} via gateway {} on interface {}", dest->ToString(), gateway, interfaceName);
  } else {
    if (interfaceName.empty()) return Fail("either gateway or interface must be specified");
    logger::Info("Adding route to {} via interface {}", dest->ToString(), interfaceName);
  }

  auto sock = netlink::Connect();
  if (!sock) return Wrapf(sock.error(), "failed to add route");
  auto route = routeObject(row, RouteOp::Add);
  if (!route) return Wrapf(route.error(), "failed to add route");
  if (int err = rtnl_route_add(sock->get(), route->get(), NLM_F_EXCL); err < 0) {
    // The kernel adds the route of an address's subnet itself; the same route asked for
    // again is there already, which is what was wanted.
    if (err == -NLE_EXIST && holdsIdentical(row)) {
      logger::Debug("Route to {} already exists", dest->ToString());
      return {};
    }
    return Wrapf(netlink::LibnlError(err), "failed to add route");
  }
  return {};
}

Result<std::vector<SystemRoute>> ReadRouteTable(IPAddr::Family family) {
  auto sock = netlink::Connect();
  if (!sock) return Fail(sock.error());
  nl_cache* raw = nullptr;
  int af = family == IPAddr::Family::V6 ? AF_INET6 : AF_INET;
  if (int err = rtnl_route_alloc_cache(sock->get(), af, 0, &raw); err < 0) return Fail(netlink::LibnlError(err));
  std::unique_ptr<nl_cache, CacheDeleter> cache(raw);

  std::vector<SystemRoute> rows;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
    SystemRoute row;
    row.Destination = netlink::PrefixOf(rtnl_route_get_dst(route));
    if (!row.Destination.IsValid()) continue;
    row.Metric = rtnl_route_get_priority(route);
    if (rtnl_route_get_nnexthops(route) > 0) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
      row.InterfaceIndex = rtnl_route_nh_get_ifindex(nh);
      if (nl_addr* gw = rtnl_route_nh_get_gateway(nh)) row.Gateway = netlink::PrefixOf(gw).addr;
    }
    rows.push_back(row);
  }
  return rows;
}

Status RemoveSystemRoute(const std::string& destination, const std::string& interfaceName) {
  auto dest = destinationPrefix(destination);
  if (!dest) return Fail(dest.error());
  auto index = interfaceIndexOrZero(interfaceName);
  if (!index) return Fail(index.error());

  auto table = ReadRouteTable(dest->addr.family());
  if (!table) return Wrapf(table.error(), "failed to get route table");
  const uint32_t metric = static_cast<uint32_t>(TunnelRouteMetric());
  for (const auto& row : *table) {
    if (row.Destination != *dest) continue;
    // With an interface the route must be ours: on it and with the current tunnel metric.
    if (!interfaceName.empty() && (row.InterfaceIndex != *index || row.Metric != metric)) continue;
    logger::Info("Removing route to {} on interface {}", dest->ToString(), interfaceName);
    auto sock = netlink::Connect();
    if (!sock) return Wrapf(sock.error(), "failed to delete route");
    auto route = routeObject(row, RouteOp::Delete);
    if (!route) return Wrapf(route.error(), "failed to delete route");
    if (int err = rtnl_route_delete(sock->get(), route->get(), 0); err < 0) {
      return Wrapf(netlink::LibnlError(err), "failed to delete route");
    }
    return {};
  }
  return Failf("route to {} not found", dest->ToString());
}

}  // namespace norvan::network
