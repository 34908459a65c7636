/*
 * Turns the host's resolver addresses into "address:53" texts and reports a new set once servers
 * in it have answered a DNS query. Lists read from the source and lists handed in from outside
 * take the same path: filterExcluded drops excluded addresses, applyCandidates compares the rest
 * with the last list examined, filterUnreachable probes them, and the callback runs if the healthy
 * set differs. The parsing helpers serve the platform sources, which gather addresses in a
 * DNSServerList. A list that is empty, or that nobody answers for, leaves the previous servers in
 * place.
 */
#include "dns/sysresolver.h"

#include <algorithm>
#include <optional>

#include "base/gofmt.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "util/dns_client.h"

namespace norvan::dns {

namespace {

constexpr uint16_t kTypeNS = 2;
// Sockets open at once while probing; a longer list is probed in rounds.
constexpr std::size_t kProbeBatch = 128;

// `host` points into the text that was split, so it must not outlive it; without a port it is the
// whole input.
struct HostPort {
  std::string_view host;
  bool hasPort = false;
};

// Go's net.SplitHostPort, as far as the exclusion needs it: "h:p" and "[h]:p" have a port;
// anything else (a bare address, an IPv6 address without brackets) has none.
HostPort splitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return {s, false};
    // In "[2001:db8::53]:53" the closing bracket is at 13, so the 12 characters from position 1
    // give "2001:db8::53".
    return {s.substr(1, close - 1), true};
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return {s, false};
  return {s.substr(0, colon), true};
}

bool isLinkLocalUnicast(const IPAddr& ip) {
  const auto& b = ip.As16();
  if (ip.Is4()) return ip.V4Bytes()[0] == 169 && ip.V4Bytes()[1] == 254;
  // This is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match
  // and fec0 does not.
  return ip.Is6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

std::string DNSServerText(const IPAddr& address) {
  return address.Is6() ? fmt::format("[{}]:53", address.ToString()) : fmt::format("{}:53", address.ToString());
}

std::optional<IPAddr> ParseResolverAddress(std::string_view text) {
  auto zone = text.find('%');
  if (zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return std::nullopt;  // "fe80::1%" names no zone
    text = text.substr(0, zone);
    auto ip = IPAddr::Parse(text);
    if (!ip || !ip->Is6()) return std::nullopt;  // only IPv6 addresses carry zones
    return ip;
  }
  return IPAddr::Parse(text);
}

bool DNSServerList::Add(const IPAddr& address) {
  IPAddr ip = address.Unmap();
  if (!ip.IsValid() || ip.IsLoopback() || isLinkLocalUnicast(ip) || ip.IsUnspecified()) return false;
  std::string text = DNSServerText(ip);
  if (std::find(servers_.begin(), servers_.end(), text) != servers_.end()) return false;
  servers_.push_back(std::move(text));
  return true;
}

std::vector<IPAddr> SplitAddressList(std::string_view text) {
  std::vector<IPAddr> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size() && isSeparator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    if (i > start) {
      if (auto ip = ParseResolverAddress(text.substr(start, i - start))) out.push_back(*ip);
    }
  }
  return out;
}

std::vector<IPAddr> ResolvConfNameservers(std::string_view text) {
  std::vector<IPAddr> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    constexpr std::string_view kKeyword = "nameserver";
    if (!line.starts_with(kKeyword) || line.size() == kKeyword.size() ||
        (line[kKeyword.size()] != ' ' && line[kKeyword.size()] != '\t')) {
      continue;
    }
    std::string_view value = TrimSpace(line.substr(kKeyword.size()));
    // The address is the first word; glibc ignores what follows it.
    auto end = value.find_first_of(" \t#;");
    if (auto ip = ParseResolverAddress(value.substr(0, end))) out.push_back(*ip);
  }
  return out;
}

bool SameServers(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

SystemDNSMonitor::SystemDNSMonitor(Duration interval, ChangeCallback onChange, std::unique_ptr<DNSServerSource> source)
    : interval_(interval), onChange_(std::move(onChange)), source_(std::move(source)) {}

SystemDNSMonitor::~SystemDNSMonitor() {
  Stop();
  // `task` is declared outside the locked block, so the join happens after lifeMu_ is released; a
  // callback still running on the task can then call Stop without a deadlock.
  std::jthread task;
  {
    std::lock_guard lock(lifeMu_);
    task = std::move(task_);
  }
}

void SystemDNSMonitor::Start(const ContextPtr& ctx) {
  ContextPtr loopCtx;
  {
    std::lock_guard lock(lifeMu_);
    // `stop_` is set before the first examination, so a second Start returns here even while the
    // first is still probing. A Start after Stop returns too.
    if (stop_ || stopped_) return;
    auto cancelable = WithCancel(ctx ? ctx : Context::Background());
    loopCtx = cancelable.ctx;
    stop_ = cancelable.cancel;
  }
  // Runs without lifeMu_, so Stop need not wait for the probes.
  applyCandidates(filterExcluded(readSystemDNS()));
  std::lock_guard lock(lifeMu_);
  // If Stop came during the first examination, loopCtx has already ended and run returns from its
  // first wait.
  task_ = std::jthread([this, loopCtx] { run(loopCtx); });
}

void SystemDNSMonitor::Stop() {
  std::lock_guard lock(lifeMu_);
  stopped_ = true;
  if (stop_) stop_();
}

void SystemDNSMonitor::run(ContextPtr ctx) {
  while (!ctx->WaitFor(interval_)) applyCandidates(filterExcluded(readSystemDNS()));
}

void SystemDNSMonitor::SetExcludeIP(const IPAddr& address) {
  std::unique_lock lock(excludeMu_);
  // Stored unmapped because filterExcluded looks addresses up unmapped. The new exclusion takes
  // effect at the next examination; the current list is not touched.
  excludeIPs_.insert(address.Unmap());
}

void SystemDNSMonitor::ReportExternal(const std::vector<std::string>& servers) {
  applyCandidates(filterExcluded(servers));
}

std::vector<std::string> SystemDNSMonitor::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::vector<std::string> SystemDNSMonitor::readSystemDNS() { return source_ ? source_->Read() : std::vector<std::string>{}; }

std::vector<std::string> SystemDNSMonitor::filterExcluded(const std::vector<std::string>& servers) const {
  std::shared_lock lock(excludeMu_);
  if (excludeIPs_.empty()) return servers;
  std::vector<std::string> out;
  for (const auto& entry : servers) {
    HostPort hp = splitHostPort(entry);
    // An entry without a port is passed on unjudged; filterUnreachable discards whatever does not
    // parse as address and port.
    if (!hp.hasPort) {
      out.push_back(entry);
      continue;
    }
    auto ip = IPAddr::Parse(hp.host);
    // A host that is no IP address cannot be checked against the set, so it is dropped as well.
    if (!ip || excludeIPs_.contains(ip->Unmap())) continue;
    out.push_back(entry);
  }
  return out;
}

void SystemDNSMonitor::applyCandidates(const std::vector<std::string>& candidates) {
  // Nothing read, or everything excluded, is no news: both remembered lists stay as they are.
  if (candidates.empty()) return;
  {
    std::unique_lock lock(mu_);
    // Comparing and storing under one lock means that two threads arriving with the same new list
    // probe it once.
    if (SameServers(candidates, lastRaw_)) {
      logger::Debug("System DNS candidates unchanged, skipping health check: {}", gofmt::V(candidates));
      return;
    }
    lastRaw_ = candidates;
  }
  logger::Debug("System DNS candidates changed, health-checking: {}", gofmt::V(candidates));
  auto healthy = filterUnreachable(candidates);
  if (healthy.empty()) {
    logger::Warn("None of the detected DNS servers answered a health-check query, keeping previous value: {}",
                 gofmt::V(candidates));
    return;
  }
  {
    std::unique_lock lock(mu_);
    // A changed candidate list can leave the same healthy set: if {A, B} becomes {A, C} and only A
    // answers, no callback follows.
    if (SameServers(healthy, current_)) return;
    current_ = healthy;
  }
  if (onChange_) {
    logger::Info("System DNS changed: {}", gofmt::V(healthy));
    onChange_(healthy);
  }
}

std::vector<std::string> SystemDNSMonitor::filterUnreachable(const std::vector<std::string>& candidates) const {
  auto query = util::BuildDNSQuery(".", kTypeNS);
  // An empty result here reads as "nobody answered", so the caller keeps its previous list.
  if (!query) return {};
  std::vector<bool> ok(candidates.size(), false);
  // 300 candidates are probed as 0-127, 128-255 and 256-299, each round finishing before the next
  // opens its sockets.
  for (std::size_t first = 0; first < candidates.size(); first += kProbeBatch) {
    std::size_t last = std::min(candidates.size(), first + kProbeBatch);
    std::vector<AddrPort> servers;
    std::vector<std::size_t> index;  // position in `candidates` of each probed server
    for (std::size_t i = first; i < last; ++i) {
      auto server = AddrPort::Parse(candidates[i]);
      if (!server) {
        logger::Debug("Discarding DNS server {}: failed health check: {}", candidates[i],
                      fmt::format("address {}: missing port in address", candidates[i]));
        continue;
      }
      servers.push_back(*server);
      index.push_back(i);
    }
    auto results = util::DNSExchangeEach(*query, servers, probeTimeout_);
    for (std::size_t k = 0; k < results.size(); ++k) {
      if (results[k]) {
        // Entries that did not parse have no result, so positions shift: for {A, bad, C} `index`
        // is {0, 2} and results[1] marks candidate 2.
        ok[index[k]] = true;
      } else {
        logger::Debug("Discarding DNS server {}: failed health check: {}", candidates[index[k]], results[k].error());
      }
    }
  }
  std::vector<std::string> healthy;
  // Walking the candidates again keeps the healthy servers in their original order.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (ok[i]) healthy.push_back(candidates[i]);
  }
  return healthy;
}

}  // namespace norvan::dns
