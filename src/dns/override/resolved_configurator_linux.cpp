/*
 * Points systemd-resolved at the given DNS servers for one network interface and undoes that
 * later. New fixes the interface index and turns the match domains into a LinkRouting; SetDNS
 * journals the index and servers, then applies servers, domains and default route in turn,
 * reverting the link if one of these fails. RestoreDNS and the journal's repair share Repair,
 * which reverts the link only while it still exists and its servers are the journalled ones. Each
 * operation opens its own bus connection.
 */
#include "dns/override/resolved_configurator_linux.h"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "logger/logger.h"

namespace norvan::dns::override {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7f can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The domain a pattern covers, or "" when it covers something no single domain names.
std::string routedDomain(std::string pattern) {
  // Lower case and no trailing dots, so that equal domains compare equal in RoutingFor:
  // "*.Corp.Example." ends as "corp.example". A bare "*." loses its dot first, leaving "*", and is
  // then refused as a wildcard.
  pattern = lower(pattern);
  while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (pattern.starts_with("*.")) pattern.erase(0, 2);
  if (pattern.empty() || pattern.find_first_of("*?[]") != std::string::npos) return {};
  for (char c : pattern) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return {};
  }
  return pattern;
}

int ifindexOf(const std::string& name) { return static_cast<int>(::if_nametoindex(name.c_str())); }

}  // namespace

LinkRouting RoutingFor(const std::vector<std::string>& matchDomains) {
  // "." with the route-only flag is what resolved writes as "~.": every name goes to this link.
  LinkRouting all{.domains = {{".", true}}, .defaultRoute = true};
  if (matchDomains.empty()) return all;
  LinkRouting routing;
  for (const auto& pattern : matchDomains) {
    std::string domain = routedDomain(pattern);
    // One pattern that cannot be expressed widens the routing to everything; dropping it would
    // keep the names it covers from reaching the proxy.
    if (domain.empty()) return all;
    bool seen = std::any_of(routing.domains.begin(), routing.domains.end(),
                            [&](const resolved::LinkDomain& d) { return d.domain == domain; });
    // Route-only, so the domain steers lookups to the link without becoming a search suffix for
    // short names. "*.corp.example" and "corp.example" together give one entry.
    if (!seen) routing.domains.push_back({domain, true});
  }
  return routing;
}

Result<std::unique_ptr<ResolvedConfigurator>> ResolvedConfigurator::New(const std::string& interfaceName,
                                                                       const std::vector<std::string>& matchDomains,
                                                                       const Journal& journal) {
  if (interfaceName.empty()) return Fail("interface name is required");
  // Looked up once and kept: an interface deleted and made again gets a new index, and this object
  // would still hold the old one. Zero is if_nametoindex's failure value.
  int ifindex = ifindexOf(interfaceName);
  if (ifindex == 0) return Fail(Error::Wrap(fmt::format("failed to get interface {}", interfaceName), ErrnoError("if_nametoindex", errno)));
  // The constructor is private, out of make_unique's reach, hence the plain new.
  return std::unique_ptr<ResolvedConfigurator>(
      new ResolvedConfigurator(interfaceName, ifindex, RoutingFor(matchDomains), journal));
}

Status ResolvedConfigurator::CleanupUncleanShutdown() {
  auto repaired = RepairFromJournal(journal_);
  if (!repaired) return Fail(repaired.error());
  return {};
}

Result<std::vector<IPAddr>> ResolvedConfigurator::GetCurrentDNS() {
  auto bus = resolved::Bus::Open();
  if (!bus) return Fail(bus.error());
  return bus->LinkServers(ifindex_);
}

Result<std::vector<IPAddr>> ResolvedConfigurator::SetDNS(const std::vector<IPAddr>& servers) {
  if (servers.empty()) return Fail("no DNS servers provided");
  auto bus = resolved::Bus::Open();
  if (!bus) return Wrapf(bus.error(), "get current DNS");
  // Read before anything is changed. These servers are returned to the caller but not journalled,
  // as the undo is a revert of the link, not a rewrite of old values.
  auto before = bus->LinkServers(ifindex_);
  if (!before) return Wrapf(before.error(), "get current DNS");

  nlohmann::json written = nlohmann::json::array();
  for (const auto& ip : servers) written.push_back(ip.ToString());
  JournalRecord record{.configurator = kResolvedName,
                       .interfaceName = interfaceName_,
                       .proxy = servers.front().ToString(),
                       .state = {{"ifindex", ifindex_}, {"servers", written}}};
  // Written before the first call that changes the link, so a crash halfway leaves a record to
  // repair from.
  if (auto st = journal_.Write(record); !st) return Wrapf(st.error(), "write DNS override journal");

  // Drops whatever part was already applied, then the journal. Both results are ignored so that
  // the caller sees the error that started it.
  auto undo = [&](Error err) -> Result<std::vector<IPAddr>> {
    (void)bus->RevertLink(ifindex_);
    (void)journal_.Remove();
    return Wrapf(std::move(err), "set DNS servers");
  };
  if (auto st = bus->SetLinkDNS(ifindex_, servers); !st) return undo(st.error());
  if (auto st = bus->SetLinkDomains(ifindex_, routing_.domains); !st) return undo(st.error());
  // False when there are match domains, which keeps names outside them away from this link.
  if (auto st = bus->SetLinkDefaultRoute(ifindex_, routing_.defaultRoute); !st) return undo(st.error());
  // Name lookups of other kinds have no business on the tunnel; an older resolved without
  // these calls still gets the servers.
  if (auto st = bus->SetLinkLLMNR(ifindex_, "no"); !st) logger::Debug("DNS override: LLMNR stays on: {}", st.error());
  if (auto st = bus->SetLinkMulticastDNS(ifindex_, "no"); !st) {
    logger::Debug("DNS override: mDNS stays on: {}", st.error());
  }
  record_ = std::move(record);
  return *before;
}

Status ResolvedConfigurator::RestoreDNS() {
  if (!record_) return Fail("no original state to restore");
  if (auto st = Repair(*record_); !st) return st;
  return journal_.Remove();
}

Status ResolvedConfigurator::Repair(const JournalRecord& record) {
  auto ifindexIt = record.state.find("ifindex");
  auto serversIt = record.state.find("servers");
  if (ifindexIt == record.state.end() || !ifindexIt->is_number_integer() || serversIt == record.state.end() ||
      !serversIt->is_array()) {
    return Fail("the journal's systemd-resolved record is malformed");
  }
  int ifindex = ifindexIt->get<int>();
  std::vector<IPAddr> ours;
  // The whole list is parsed before the bus is opened, so a malformed record changes nothing.
  for (const auto& s : *serversIt) {
    auto ip = s.is_string() ? IPAddr::Parse(s.get<std::string>()) : std::nullopt;
    if (!ip) return Fail("the journal's systemd-resolved record is malformed");
    ours.push_back(*ip);
  }
  // A tunnel interface that went with the run that made it took resolved's settings along.
  if (ifindex <= 0 || ifindexOf(record.interfaceName) != ifindex) {
    logger::Info("DNS override: interface {} is gone, and systemd-resolved's settings for it with it",
                 record.interfaceName);
    return {};
  }
  auto bus = resolved::Bus::Open();
  if (!bus) return Wrapf(bus.error(), "revert DNS of " + record.interfaceName);
  auto current = bus->LinkServers(ifindex);
  if (!current) return Wrapf(current.error(), "revert DNS of " + record.interfaceName);
  // Also the state after a crash between the journal write and SetLinkDNS, if the link had no
  // servers before.
  if (current->empty()) {
    logger::Debug("DNS override: {} has no DNS servers of ours left in systemd-resolved", record.interfaceName);
    return {};
  }
  // Order counts: the same servers in a different order are taken as someone else's change.
  if (*current != ours) {
    logger::Warn("DNS override: the DNS servers of {} were changed by someone else since the override was set; "
                 "leaving them as they are",
                 record.interfaceName);
    return {};
  }
  // One call drops the servers, domains, default route, LLMNR and mDNS settings together.
  if (auto st = bus->RevertLink(ifindex); !st) return Wrapf(st.error(), "revert DNS of " + record.interfaceName);
  logger::Info("DNS override: reverted systemd-resolved's settings of {}", record.interfaceName);
  return {};
}

}  // namespace norvan::dns::override
