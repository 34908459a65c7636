// The client's two read-only reports for the local API: a network diagnosis of five checks
// run one after another (internet, control server, tunnel interface, sites, DNS proxy), and
// the routing rules in force. Neither fails: every problem becomes an item's status and
// message, in the user's language.
//
// Threads: run on the API's request threads; two diagnoses may run at once. Each check is
// bounded by its time-outs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "network/settings.h"

namespace norvan::client {

struct DiagnosticItem {
  std::string Key;
  std::string Name;
  std::string Status;  // "pass", "warn", "fail", "skip"
  int64_t LatencyMs = 0;
  std::string Message;
};

struct DiagnosticReport {
  WallTime Timestamp{};
  std::string OverallStatus;
  std::string Summary;
  std::vector<DiagnosticItem> Items;
};

struct RoutingRulesReport {
  std::string Mode;  // "full" or "split"
  std::optional<std::vector<std::string>> MatchDomains;
  std::vector<std::string> IncludedRoutes;
  std::vector<std::string> ExcludedRoutes;
  std::string DNSProxyIP;
  std::string PrimaryTunnelIP;
  std::optional<std::vector<std::string>> DNSServers;
  bool BypassLAN = true;
};

void to_json(nlohmann::ordered_json& j, const DiagnosticItem& item);
void to_json(nlohmann::ordered_json& j, const DiagnosticReport& report);
void to_json(nlohmann::ordered_json& j, const RoutingRulesReport& report);

// Check 1: a route to a public resolver exists (a UDP socket connected to 223.5.5.5:53, else
// 1.1.1.1:53; nothing is sent).
DiagnosticItem checkGateway(const ContextPtr& ctx, const std::string& endpoint);
// Check 2: the control server answers a HEAD request (a certificate problem is a warning
// when the server answers without verification).
DiagnosticItem checkController(const ContextPtr& ctx, const std::string& endpoint);

// The overall status and summary of the items: any "fail" fails, else any "warn" warns.
void Summarize(DiagnosticReport& report);

// Check 4 over the API's peer statuses.
DiagnosticItem PeersItem(bool tunnelRunning, const std::map<int, api::PeerStatus>& peers);

// Check 5 with the DNS address and the match domains.
DiagnosticItem DNSItem(const std::string& dnsAddress, const std::vector<std::string>& matchDomains);

// The route texts of the report: "10.0.0.0/16" for an IPv4 mask, "dest / mask" otherwise.
std::string RouteText(const network::IPv4Route& route);

// The report from the tunnel settings' pieces and the recorded network settings.
RoutingRulesReport MakeRoutingRules(const network::NetworkSettings& settings,
                                    const std::optional<std::vector<std::string>>& matchDomains,
                                    const std::string& dnsProxyIP, const std::string& primaryTunnelIP);

}  // namespace norvan::client
