// systemd-resolved over its D-Bus API (sd-bus of libsystemd): the DNS servers it knows, per
// link, and the per-link settings a VPN gives its tunnel interface (servers, routing domains,
// default route) and takes back (RevertLink).
//
// A Bus is one connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), used by one
// thread at a time; callers open one per operation. Every call is bounded by the bus's
// method call time-out. Errors carry resolved's or the bus's own text.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"

struct sd_bus;

namespace norvan::dns::resolved {

inline constexpr Duration kCallTimeout = std::chrono::seconds(2);

struct LinkServer {
  int ifindex = 0;  // 0 for the global servers
  IPAddr address;
};

// One routing or search domain of a link; `routeOnly` is resolved's "~" form.
struct LinkDomain {
  std::string domain;
  bool routeOnly = true;
};

class Bus {
 public:
  // Connects to the system bus and checks that resolved owns its name (without starting it
  // through bus activation). Errors: "system bus: <reason>", "systemd-resolved is not running".
  static Result<Bus> Open(Duration timeout = kCallTimeout);

  Bus(Bus&&) noexcept;
  Bus& operator=(Bus&&) noexcept;
  ~Bus();

  // Every server resolved knows, global and per link (the Manager's DNS property).
  Result<std::vector<LinkServer>> Servers();
  // The servers set on one link. Error for a link resolved does not know.
  Result<std::vector<IPAddr>> LinkServers(int ifindex);

  Status SetLinkDNS(int ifindex, const std::vector<IPAddr>& servers);
  Status SetLinkDomains(int ifindex, const std::vector<LinkDomain>& domains);
  Status SetLinkDefaultRoute(int ifindex, bool enable);
  // "yes", "no" or "resolve".
  Status SetLinkLLMNR(int ifindex, const std::string& mode);
  Status SetLinkMulticastDNS(int ifindex, const std::string& mode);
  // Drops everything set on the link through the bus.
  Status RevertLink(int ifindex);

 private:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_ = nullptr;
};

}  // namespace norvan::dns::resolved
