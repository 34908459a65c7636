// The override through systemd-resolved: the tunnel link gets the proxy as its DNS server
// and the match domains as routing domains ("~corp.example"); when the proxy is to take every
// name, the link gets "~." and becomes a default route. LLMNR and mDNS stay off the tunnel.
// The restore reverts the link, unless its servers were changed by someone else since.
#pragma once

#include <string>
#include <vector>

#include "dns/override/configurator.h"
#include "dns/platform/resolved_linux.h"

namespace norvan::dns::override {

inline constexpr const char* kResolvedName = "systemd-resolved";

// The link's routing domains for the match domain patterns: "*.corp.example" and
// "corp.example" route corp.example; no patterns, or one that names no domain
// ("*", "a*.example"), route everything ("~.").
struct LinkRouting {
  std::vector<resolved::LinkDomain> domains;
  bool defaultRoute = false;
};
LinkRouting RoutingFor(const std::vector<std::string>& matchDomains);

class ResolvedConfigurator final : public DNSConfigurator {
 public:
  // Error: "failed to get interface %s: ..." for an interface that does not exist.
  static Result<std::unique_ptr<ResolvedConfigurator>> New(const std::string& interfaceName,
                                                           const std::vector<std::string>& matchDomains,
                                                           const Journal& journal);

  Status CleanupUncleanShutdown() override;
  Result<std::vector<IPAddr>> GetCurrentDNS() override;
  std::string Name() const override { return kResolvedName; }
  Status RestoreDNS() override;
  Result<std::vector<IPAddr>> SetDNS(const std::vector<IPAddr>& servers) override;

  // Reverts the journalled link if it still exists and still has the servers we set.
  static Status Repair(const JournalRecord& record);

 private:
  ResolvedConfigurator(std::string interfaceName, int ifindex, LinkRouting routing, const Journal& journal)
      : interfaceName_(std::move(interfaceName)), ifindex_(ifindex), routing_(std::move(routing)), journal_(journal) {}

  const std::string interfaceName_;
  const int ifindex_;
  const LinkRouting routing_;
  const Journal journal_;
  std::optional<JournalRecord> record_;
};

}  // namespace norvan::dns::override
