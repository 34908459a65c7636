// The watcher of the host's own DNS servers. Names outside the private match domains are
// forwarded to them, so the daemon must follow the network the host is on: a source reads
// the servers the system uses now (systemd-resolved or resolv.conf on Linux, the adapters'
// registry values on Windows), the monitor drops excluded addresses (the DNS proxy's own,
// once the override points the system at it), checks that the candidates answer and reports
// a changed, healthy list to its owner.
//
// Threads: the monitor task examines the source every interval; Start, ReportExternal and
// the task may examine at the same time. `mu_` guards the two remembered lists and is never
// held during probes or the callback; `excludeMu_` guards the exclusion set. The callback
// runs on the examining thread.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/netip.h"

namespace norvan::dns {

// "10.0.0.2:53", or "[2001:db8::53]:53" for IPv6.
std::string DNSServerText(const IPAddr& address);

// Parses an address as resolver lists write it: IPv4, or IPv6 with an optional zone
// ("fe80::1%eth0"), which is dropped.
std::optional<IPAddr> ParseResolverAddress(std::string_view text);

// A list of server texts without repeats, in order, of the addresses that can serve the
// host: loopback and link-local addresses are skipped (a stub on this machine, or servers
// that only make sense on one link).
class DNSServerList {
 public:
  // False when the address was skipped or is already listed.
  bool Add(const IPAddr& address);
  const std::vector<std::string>& Servers() const { return servers_; }
  std::vector<std::string> Take() { return std::move(servers_); }

 private:
  std::vector<std::string> servers_;
};

// The addresses of a registry value: separated by commas and blanks, empty pieces and
// pieces that are no address dropped.
std::vector<IPAddr> SplitAddressList(std::string_view text);

// The addresses of the "nameserver" lines of a resolv.conf text, in order. Comments ('#'
// or ';'), other keywords and malformed lines are ignored.
std::vector<IPAddr> ResolvConfNameservers(std::string_view text);

// Where the monitor reads the system's servers from.
class DNSServerSource {
 public:
  virtual ~DNSServerSource() = default;
  // The server texts the system uses now; empty when they cannot be read.
  virtual std::vector<std::string> Read() = 0;
};

// The platform's source (sysresolver_linux.cpp, sysresolver_windows.cpp).
std::unique_ptr<DNSServerSource> NewSystemDNSSource();

// True when the two lists hold the same texts, in any order (same length, equal sorted).
bool SameServers(std::vector<std::string> a, std::vector<std::string> b);

class SystemDNSMonitor {
 public:
  using ChangeCallback = std::function<void(const std::vector<std::string>& servers)>;

  static constexpr Duration kProbeTimeout = std::chrono::seconds(2);

  SystemDNSMonitor(Duration interval, ChangeCallback onChange,
                   std::unique_ptr<DNSServerSource> source = NewSystemDNSSource());
  // Stops the task and waits for it.
  ~SystemDNSMonitor();
  SystemDNSMonitor(const SystemDNSMonitor&) = delete;
  SystemDNSMonitor& operator=(const SystemDNSMonitor&) = delete;

  // Examines the source once at once, on the caller's thread, then starts the task, which
  // examines it every interval until `ctx` ends or Stop is called. A second call does nothing.
  void Start(const ContextPtr& ctx);
  // Ends the task (without waiting for it); idempotent.
  void Stop();
  // An address never to report; IPv4-mapped IPv6 addresses count as their IPv4 form.
  void SetExcludeIP(const IPAddr& address);
  // Examines a list that came from outside instead of the source, with exclusions applied.
  void ReportExternal(const std::vector<std::string>& servers);
  // The last healthy list reported.
  std::vector<std::string> Current() const;
  // The source's list now.
  std::vector<std::string> readSystemDNS();

  // How long a probe waits for an answer (tests shorten it).
  void SetProbeTimeout(Duration timeout) { probeTimeout_ = timeout; }

 private:
  std::vector<std::string> filterExcluded(const std::vector<std::string>& servers) const;
  void applyCandidates(const std::vector<std::string>& candidates);
  std::vector<std::string> filterUnreachable(const std::vector<std::string>& candidates) const;
  void run(ContextPtr ctx);

  const Duration interval_;
  const ChangeCallback onChange_;
  const std::unique_ptr<DNSServerSource> source_;
  Duration probeTimeout_ = kProbeTimeout;

  mutable std::shared_mutex mu_;
  std::vector<std::string> current_;
  std::vector<std::string> lastRaw_;

  mutable std::shared_mutex excludeMu_;
  std::set<IPAddr> excludeIPs_;

  std::mutex lifeMu_;  // the task and its stop signal
  std::function<void()> stop_;
  bool stopped_ = false;
  std::jthread task_;
};

}  // namespace norvan::dns
