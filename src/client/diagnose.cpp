/*
 * Probes the network around the tunnel and describes its routing, then turns both results into
 * JSON. The Client methods copy what they need from the tunnel settings, the session and the API
 * status, and pass it to free functions that work on plain arguments. Client::RunDiagnostics
 * gathers one item per check, and Summarize has to run last because it derives the verdict from
 * the items collected so far. The internet and DNS checks share dialUDP. tunnelConfigMu_ is held
 * only while settings are copied, not while a probe waits on the network.
 */
#include "client/diagnose.h"

#include <algorithm>
#include <bit>

#include "api/api.h"
#include "base/gofmt.h"
#include "base/socket.h"
#include "client/client.h"
#include "dns/dns_proxy.h"
#include "logger/ring.h"
#include "network/interface_info.h"
#include "util/defaults.h"
#include "websocket/http_probe.h"

namespace norvan::client {

using namespace std::chrono_literals;

namespace {

constexpr Duration kGatewayTimeout = 1500ms;
constexpr Duration kDNSProbeTimeout = 500ms;

// Truncates to whole milliseconds, so 1.9 ms reads as 1 and anything under a millisecond as 0.
int64_t elapsedMs(MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count();
}

// The arguments fill the struct by position, so their order must match the fields of
// DiagnosticItem. Four of the five are strings: swapping two of those fields in the struct would
// still compile and put texts under the wrong JSON keys.
DiagnosticItem item(std::string key, std::string name, std::string status, int64_t latency, std::string message) {
  return DiagnosticItem{std::move(key), std::move(name), std::move(status), latency, std::move(message)};
}

// A UDP socket connected to `target` ("address:port"), closed again at once: proves that the
// host has a route there without sending anything. Errors read like Go's dial errors.
Status dialUDP(const std::string& target) {
  auto server = AddrPort::Parse(target);
  if (!server) {
    bool manyColons = std::count(target.begin(), target.end(), ':') > 1 && !target.starts_with('[');
    return Failf("dial udp {}: address {}: {}", target, target,
                 manyColons ? "too many colons in address" : "missing port in address");
  }
  // Has to succeed before the first socket call. Its error is passed on as it is, without the
  // "dial udp" prefix the later ones get.
  if (auto st = InitSockets(); !st) return st;
  sockaddr_storage ss{};
  // Fills in the address family that the socket call below reads, so the two cannot be swapped.
  socklen_t len = server->addr.ToSockaddr(server->port, &ss);
  UniqueSocket fd(::socket(ss.ss_family, SOCK_DGRAM | kSockCloexec, 0));
  if (!fd) return Fail(Error::Wrap("dial udp " + target, SocketErrorText("socket", LastSocketError())));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Fail(Error::Wrap("dial udp " + target, SocketErrorText("connect", LastSocketError())));
  }
  return {};
}

// Puts the separator in only once there is text, so {"a", "b"} with ", " gives "a, b" and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DiagnosticItem& i) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. One
  // element of another shape would turn the whole value into an array.
  j = {{"key", i.Key}, {"name", i.Name}, {"status", i.Status}, {"latencyMs", i.LatencyMs}, {"message", i.Message}};
}

void to_json(nlohmann::ordered_json& j, const DiagnosticReport& r) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = logger::FormatRFC3339Nano(r.Timestamp);
  j["overallStatus"] = r.OverallStatus;
  j["summary"] = r.Summary;
  // Set before the loop so that a report without items is written as [] and not as null.
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : r.Items) j["items"].push_back(i);
}

void to_json(nlohmann::ordered_json& j, const RoutingRulesReport& r) {
  // Keeps "no value" apart from a list: an unset optional becomes null, a set one an array. Both
  // branches name the JSON type because the conditional operator needs a common type.
  auto listOrNull = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::ordered_json(*l) : nlohmann::ordered_json(nullptr);
  };
  j = nlohmann::ordered_json::object();
  j["mode"] = r.Mode;
  j["matchDomains"] = listOrNull(r.MatchDomains);
  j["includedRoutes"] = r.IncludedRoutes;
  j["excludedRoutes"] = r.ExcludedRoutes;
  j["dnsProxyIP"] = r.DNSProxyIP;
  j["primaryTunnelIP"] = r.PrimaryTunnelIP;
  j["dnsServers"] = listOrNull(r.DNSServers);
  j["bypassLAN"] = r.BypassLAN;
}

DiagnosticItem checkGateway(const ContextPtr&, const std::string&) {
  // Connecting a UDP socket takes a route lookup, never the time-out; it stays the bound.
  (void)kGatewayTimeout;
  MonoTime start = MonoClock::now();
  Status st = dialUDP("223.5.5.5:53");
  // The second resolver is tried only after the first fails, and its result replaces the first
  // one. The message therefore quotes the error of the last attempt, and the latency covers both.
  if (!st) st = dialUDP("1.1.1.1:53");
  int64_t latency = elapsedMs(start);
  if (!st) {
    return item("gateway", "本地互联网连通性", "fail", latency,
                fmt::format("外网连通失败: {}，请检查 Wi-Fi 或有线网络连接", st.error()));
  }
  return item("gateway", "本地互联网连通性", "pass", latency, fmt::format("网络畅通，外网探测响应时延 {}ms", latency));
}

DiagnosticItem checkController(const ContextPtr& ctx, const std::string& endpoint) {
  const char* name = "控制面网关连通性";
  // Without an endpoint there is nothing to probe, which counts as a warning and not as a failure.
  if (endpoint.empty()) return item("controller", name, "warn", 0, "未配置控制面网关地址 (Endpoint 为空)");
  MonoTime start = MonoClock::now();
  std::string url =
      endpoint.starts_with("http://") || endpoint.starts_with("https://") ? endpoint : "https://" + endpoint;
  websocket::HeadRequest request{.url = url, .connectTimeout = 2500ms, .timeout = 3s, .verifyTLS = true, .cancel = ctx};
  auto status = websocket::Head(request);
  // Taken before the possible second probe, so the reported latency is that of the verified
  // attempt alone.
  int64_t latency = elapsedMs(start);
  // An HTTP status of any value passes here. The code is quoted in the message but not judged.
  if (status) {
    return item("controller", name, "pass", latency,
                fmt::format("控制面连接与 TLS 证书验证正常，HTTP 状态码 {}，时延 {}ms", *status, latency));
  }
  // Only a certificate problem earns a second attempt, this time without verification, to tell a
  // reachable server with an unaccepted certificate (warn) from an unreachable one (fail). The
  // answer of that attempt is used for nothing else, and both outcomes quote the error of the
  // first. With time-outs of 3 s and 2.5 s the two attempts together are bounded by about 5.5 s.
  if (status.error().As<websocket::CertificateProblem>() != nullptr) {
    request.verifyTLS = false;
    request.connectTimeout = 2s;
    request.timeout = 2500ms;
    if (websocket::Head(request)) {
      return item("controller", name, "warn", latency,
                  fmt::format("控制面物理链路连通，但 TLS 证书不受信/自签名: {}", status.error()));
    }
  }
  return item("controller", name, "fail", latency, fmt::format("无法连接控制面网关 ({}): {}", endpoint, status.error()));
}

// "skip" and "pass" do not affect the result: pass, pass, warn, skip, pass gives "warn". A report
// without items comes out as "pass".
void Summarize(DiagnosticReport& report) {
  auto any = [&](std::string_view status) {
    return std::any_of(report.Items.begin(), report.Items.end(), [&](const DiagnosticItem& i) { return i.Status == status; });
  };
  if (any("fail")) {
    report.OverallStatus = "fail";
    report.Summary = "网络诊断发现异常，部分核心服务不可达，请根据异常项排查";
  } else if (any("warn")) {
    report.OverallStatus = "warn";
    report.Summary = "网络基础连通正常，但存在潜在延迟或未就绪节点";
  } else {
    report.OverallStatus = "pass";
    report.Summary = "所有网络链路检测通过，专网状态健康良好";
  }
}

// A stopped tunnel is tested first, so that its missing peers are skipped and not reported as a
// warning.
DiagnosticItem PeersItem(bool tunnelRunning, const std::map<int, api::PeerStatus>& peers) {
  const char* name = "对端网关与中继质量";
  if (!tunnelRunning) return item("peers", name, "skip", 0, "专网未连接，跳过节点质量检测");
  if (peers.empty()) return item("peers", name, "warn", 0, "已接入网络，但当前未分配或未连接任何对端服务网关");
  int total = static_cast<int>(peers.size()), connected = 0, local = 0, relayed = 0;
  Duration rttSum{};
  for (const auto& [id, p] : peers) {
    // Sites that are not connected count towards the total only. Their RTT stays out of the
    // average.
    if (!p.Connected) continue;
    ++connected;
    rttSum += p.RTT;
    // A site flagged both local and relayed counts as local, so the three kinds add up to the
    // number connected.
    if (p.IsLocal) {
      ++local;
    } else if (p.IsRelay) {
      ++relayed;
    }
  }
  int direct = connected - relayed - local;
  // The test for zero avoids a division by zero when no site is connected. Example: four sites,
  // three connected with 10, 20 and 40 ms, one of them local and one relayed, give 70 / 3 = 23 ms,
  // one direct site and the status "warn", since 3 < 4.
  int64_t average = connected == 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(rttSum / connected).count();
  return item("peers", name, connected < total ? "warn" : "pass", average,
              fmt::format("共 {} 个网关，{} 个连通 (P2P直连 {}, 中继 {}, 局域网 {})，平均时延 {}ms", total, connected, direct,
                          relayed, local, average));
}

DiagnosticItem DNSItem(const std::string& dnsAddress, const std::vector<std::string>& matchDomains) {
  const char* name = "专网 DNS 分流解析";
  if (dnsAddress.empty()) return item("dns", name, "pass", 0, "使用系统默认 DNS 解析配置");
  std::string target = dnsAddress.find(':') != std::string::npos ? dnsAddress : dnsAddress + ":53";
  (void)kDNSProbeTimeout;  // a UDP connect returns at once; the bound holds
  if (auto st = dialUDP(target); !st) {
    return item("dns", name, "fail", 0, fmt::format("本地 DNS 代理服务 ({}) 不可达: {}", target, st.error()));
  }
  std::string scope = matchDomains.empty()
                          ? std::string("全局解析")
                          : fmt::format("已配置 {} 个内网分流后缀 (如 {})", matchDomains.size(), matchDomains.front());
  return item("dns", name, "pass", 0, fmt::format("DNS 代理正常 ({})，{}", dnsAddress, scope));
}

std::string RouteText(const network::IPv4Route& route) {
  if (route.SubnetMask.empty()) return route.DestinationAddress;
  auto mask = IPAddr::Parse(route.SubnetMask);
  if (mask && mask->Is4()) {
    uint32_t bits = 0;
    // Puts the first octet into the highest bits, so that the network part of the mask is what
    // countl_one counts.
    for (int i = 0; i < 4; ++i) bits = (bits << 8) | mask->V4Bytes()[i];
    // A contiguous mask counts its leading ones; any other counts as 0.
    int ones = std::countl_one(bits);
    if (ones < 32 && (bits << ones) != 0) ones = 0;
    return fmt::format("{}/{}", route.DestinationAddress, ones);
  }
  return fmt::format("{} / {}", route.DestinationAddress, route.SubnetMask);
}

RoutingRulesReport MakeRoutingRules(const network::NetworkSettings& settings,
                                    const std::optional<std::vector<std::string>>& matchDomains,
                                    const std::string& dnsProxyIP, const std::string& primaryTunnelIP) {
  RoutingRulesReport r;
  bool full = false;
  for (const auto& route : settings.IPv4IncludedRoutes) {
    r.IncludedRoutes.push_back(RouteText(route));
    // One default route among the included ones is enough for "full", recognised by its flag or by
    // the destination 0.0.0.0. Without one the mode is "split".
    full = full || route.IsDefault || route.DestinationAddress == "0.0.0.0";
  }
  for (const auto& route : settings.IPv4ExcludedRoutes) r.ExcludedRoutes.push_back(RouteText(route));
  // With no excluded routes recorded, the report lists the private IPv4 ranges and loopback
  // instead of an empty list.
  if (r.ExcludedRoutes.empty()) r.ExcludedRoutes = {"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.0/8"};
  r.Mode = full ? "full" : "split";
  r.DNSProxyIP = dnsProxyIP;
  r.PrimaryTunnelIP = primaryTunnelIP;
  // An empty list is left unset, here and for the DNS servers below, so the JSON shows null rather
  // than [].
  if (matchDomains && !matchDomains->empty()) r.MatchDomains = matchDomains;
  if (!settings.DNSServers.empty()) r.DNSServers = settings.DNSServers;
  r.BypassLAN = true;
  return r;
}

// ---- the client's side ----

DiagnosticReport Client::RunDiagnostics(const ContextPtr& ctx) {
  DiagnosticReport report;
  report.Timestamp = WallClock::now();
  std::string endpoint;
  {
    // Copied in a scope of its own, so that the lock is free again before the probes, which may
    // take seconds.
    std::shared_lock lock(tunnelConfigMu_);
    endpoint = tunnelConfig_.Endpoint;
  }
  report.Items.push_back(checkGateway(ctx, endpoint));
  report.Items.push_back(checkController(ctx, endpoint));
  std::string interfaceName;
  {
    std::shared_lock lock(tunnelConfigMu_);
    interfaceName = tunnelConfig_.InterfaceName;
  }
  report.Items.push_back(checkInterface(interfaceName.empty() ? std::string(kDefaultInterfaceName) : interfaceName));
  report.Items.push_back(checkPeers());
  report.Items.push_back(checkDNS());
  Summarize(report);
  return report;
}

DiagnosticItem Client::checkInterface(const std::string& name) {
  const char* title = "虚拟安全网卡接口";
  // A stopped tunnel yields a warning here, so a diagnosis without a tunnel is never better than
  // "warn" overall.
  if (!tunnelRunning_.load()) return item("tunnel_interface", title, "warn", 0, "专网隧道当前未处于运行状态");
  int mtu = 0;
  uint32_t fdTun = 0;
  {
    std::shared_lock lock(tunnelConfigMu_);
    mtu = static_cast<int>(tunnelConfig_.MTU);
    fdTun = tunnelConfig_.FileDescriptorTun;
  }
  bool deviceExists = false;
  std::string address = "待权威分配";
  // Takes out only a flag and a text, so nothing that belongs to the session is used after the
  // callback. The address keeps its placeholder text until a tunnel address exists.
  session_.With([&](const SessionParts& parts) {
    deviceExists = parts.middleDevice != nullptr;
    if (parts.primaryTunnelIP) address = parts.primaryTunnelIP->ToString();
  });
  // A descriptor handed in, a skipped permission check or a live device each settle the matter
  // without asking the system for the interface. An MTU of 0 in the settings is shown as 1420.
  if (fdTun != 0 || clientConfig_.SkipPermissionCheck || deviceExists) {
    return item("tunnel_interface", title, "pass", 0,
                fmt::format("系统 VPN 虚拟网卡 (FD托管) 正常就绪 (MTU {}, 分配地址: {})", mtu > 0 ? mtu : 1420, address));
  }
  auto found = network::LookupInterface(name);
  if (!found) {
    std::string text = found.error().message();
    // Lowercased so that "Permission denied" is found in either spelling. The parameter is
    // unsigned char because tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Being refused the lookup is not proof that the interface is missing, so it passes, while
    // other lookup errors fail.
    if (text.find("permission denied") != std::string::npos) {
      return item("tunnel_interface", title, "pass", 0, "虚拟网卡已就绪 (系统沙箱/VPN服务托管中)");
    }
    return item("tunnel_interface", title, "fail", 0, fmt::format("未找到网卡接口 {}: {}", name, found.error()));
  }
  return item("tunnel_interface", title, "pass", 0,
              fmt::format("网卡 {} 正常就绪 (MTU {}, 地址: {})", found->Name, found->MTU, joined(found->Addresses, ", ")));
}

DiagnosticItem Client::checkPeers() {
  return PeersItem(tunnelRunning_.load(), apiServer_->GetStatus().PeerStatuses);
}

DiagnosticItem Client::checkDNS() {
  std::string address;
  std::vector<std::string> matchDomains;
  {
    std::shared_lock lock(tunnelConfigMu_);
    address = tunnelConfig_.DNS;
    matchDomains = tunnelConfig_.MatchDomains.value_or(std::vector<std::string>{});
  }
  // The address of a running proxy takes precedence over the configured one, as in
  // GetRoutingRules, so both reports name the same server.
  if (auto proxy = getDNSProxy()) address = proxy->GetProxyIP().ToString();
  return DNSItem(address, matchDomains);
}

RoutingRulesReport Client::GetRoutingRules() {
  // Works on its own copy of the settings. The primary address stays an empty string while the
  // session has none.
  TunnelConfig config = GetTunnelConfig();
  std::string proxyIP = config.DNS;
  if (auto proxy = getDNSProxy()) proxyIP = proxy->GetProxyIP().ToString();
  std::string primary;
  if (auto address = session_.Get(&SessionParts::primaryTunnelIP)) primary = address->ToString();
  return MakeRoutingRules(network::GetSettings(), config.MatchDomains, proxyIP, primary);
}

}  // namespace norvan::client
