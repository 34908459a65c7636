// The daemon's DNS server for the host. It lives at one address inside the utility subnet
// (the proxy address), which is the tunnel interface's DNS server, and has no host socket:
// the middle device hands it every UDP packet to port 53 of that address, its own packet
// stack turns them into queries, and replies go straight back to the host with WriteToTun.
//
// A query for a name inside the match domains is answered from the record store (A, AAAA,
// PTR) or forwarded to the upstream servers (the first, then the second); any other name is
// forwarded to the local servers (the host network's resolvers). In tunnel DNS mode the
// upstream queries leave from the tunnel address through a second packet stack whose packets
// are injected into the engine's side of the middle device, and their replies are taken out
// of it by the tunnel response rule. A local A or AAAA answer for a site's name also asks for
// an on-demand connection to that site (the JIT handler).
//
// Threads: the listener (reads queries; answers local ones at once), the reply sender (proxy
// stack -> WriteToTun), in tunnel DNS mode the tunnel packet sender (tunnel stack ->
// InjectOutbound), all joined by Stop; one short thread per forwarded query and per JIT call,
// counted so that destruction waits for them. The packet handlers run on the middle device's
// threads and only copy a packet into a stack.
//
// Locks: matchMu_ (reader/writer) over the match domains and both server lists;
// tunnelPortsLock_ over the ports of tunnel queries waiting for a reply; jitMu_ over the JIT
// handler; the record store has its own. None is held while a query is on the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/task_group.h"
#include "device/middle_device.h"
#include "dns/dns_records.h"
#include "netstack/stack.h"

// ldns types, kept out of this header.
struct ldns_struct_pkt;
struct ldns_struct_rr;

namespace norvan::dns {

inline constexpr uint16_t kDNSPort = 53;

class DNSProxy {
 public:
  using JITHandler = std::function<void(int siteId)>;

  // Builds both stacks (the tunnel one only with tunnelDNS) and, in tunnel DNS mode, already
  // installs the tunnel response rule. middleDevice must not be null; upstream and local
  // servers are "address:port" texts (a host name is resolved per query). Errors: "failed to pick DNS proxy IP from subnet: %v",
  // "at least one upstream DNS server must be specified", "failed to parse tunnel IP: %v",
  // "failed to create NIC: %v", "failed to add protocol address: %v", "tunnel IP is required
  // when tunnelDNS is enabled", "failed to initialize tunnel netstack: %v".
  static Result<std::unique_ptr<DNSProxy>> NewDNSProxy(std::shared_ptr<device::MiddleDevice> middleDevice,
                                                        int mtu, std::string_view utilitySubnet,
                                                        std::vector<std::string> upstreamDNS, bool tunnelDNS,
                                                        std::string_view tunnelIP,
                                                        std::vector<std::string> matchDomains,
                                                        std::vector<std::string> localDNS);
  // Stops the proxy if needed and waits for forwarded queries still on the network.
  ~DNSProxy();
  DNSProxy(const DNSProxy&) = delete;
  DNSProxy& operator=(const DNSProxy&) = delete;

  // Installs the proxy address rule and starts the tasks.
  Status Start();
  // Removes the rules, stops the tasks and closes the stacks. Idempotent.
  void Stop();

  IPAddr GetProxyIP() const { return proxyIP_; }
  void SetLocalDNS(std::vector<std::string> servers);
  // An empty list is ignored: there is always an upstream server.
  void SetUpstreamDNS(std::vector<std::string> servers);
  void SetMatchDomains(std::vector<std::string> domains);
  void SetJITHandler(JITHandler handler);

  Status AddDNSRecord(std::string_view domain, const IPAddr& ip, int siteId);
  void RemoveDNSRecord(std::string_view domain, const std::optional<IPAddr>& ip);
  void RemoveDNSRecordForSite(std::string_view domain, const std::optional<IPAddr>& ip, int siteId);
  void ClearDNSRecords();
  // The private records, for reading.
  const DNSRecordStore& Records() const { return recordStore_; }

  // The middle device rule of the proxy address: takes UDP packets to port 53 into the
  // proxy stack. Public for the fuzz target and the benchmark.
  bool handlePacket(std::span<uint8_t> packet);
  // The middle device rule of the tunnel address: takes the replies of waiting tunnel
  // queries into the tunnel stack.
  bool handleTunnelResponse(std::span<uint8_t> packet);
  // The reply to one query message, or nullopt when none is sent; blocks while the query is
  // forwarded. The listener splits this in two so that only forwarding runs on a thread of
  // its own.
  std::optional<std::vector<uint8_t>> HandleQuery(std::span<const uint8_t> query);

 private:
  struct QueryPlan;

  DNSProxy(std::shared_ptr<device::MiddleDevice> middleDevice, int mtu, IPAddr proxyIP,
           std::vector<std::string> upstreamDNS, bool tunnelDNS, IPAddr tunnelIP,
           std::vector<std::string> matchDomains, std::vector<std::string> localDNS);

  Status initStack(const IPAddr& addr, std::size_t headroom, std::shared_ptr<netstack::Stack>* stack,
                   std::shared_ptr<netstack::LinkEndpoint>* ep, std::string_view nicError,
                   std::string_view addrError);

  void runListener(std::shared_ptr<netstack::UDPConn> conn);
  void runReplySender();
  void runTunnelPacketSender();
  // Runs task on a counted thread of its own; fails when too many are running.
  Status spawn(std::function<void()> task);

  QueryPlan planQuery(std::span<const uint8_t> query);
  std::optional<std::vector<uint8_t>> forward(const QueryPlan& plan, std::span<const uint8_t> query);
  std::optional<std::vector<uint8_t>> checkLocalRecords(const ldns_struct_pkt* query,
                                                        const ldns_struct_rr* question,
                                                        const std::string& name, uint16_t qtype);
  bool matchesConfiguredDomains(std::string_view name) const;
  void triggerJIT(const std::string& name);

  std::optional<std::vector<uint8_t>> forwardToUpstream(std::span<const uint8_t> query);
  std::optional<std::vector<uint8_t>> forwardToLocalDNS(const std::string& name, std::span<const uint8_t> query);
  Result<std::vector<uint8_t>> queryUpstreamDirect(const std::string& server, std::span<const uint8_t> query);
  Result<std::vector<uint8_t>> queryUpstreamTunnel(const std::string& server, std::span<const uint8_t> query);

  std::shared_ptr<netstack::Stack> stack_;
  std::shared_ptr<netstack::LinkEndpoint> ep_;
  const IPAddr proxyIP_;
  std::vector<std::string> upstreamDNS_;
  const bool tunnelDNS_;
  const int mtu_;
  const std::shared_ptr<device::MiddleDevice> middleDevice_;
  DNSRecordStore recordStore_;
  std::vector<std::string> matchDomains_;  // normalised
  std::vector<std::string> localDNS_;
  mutable std::shared_mutex matchMu_;
  const IPAddr tunnelIP_;
  std::shared_ptr<netstack::Stack> tunnelStack_;
  std::shared_ptr<netstack::LinkEndpoint> tunnelEp_;
  std::set<uint16_t> tunnelActivePorts_;
  std::mutex tunnelPortsLock_;
  std::mutex jitMu_;
  JITHandler jitHandler_;
  ContextPtr ctx_;
  std::function<void()> cancel_;

  bool tunnelRuleInstalled_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::jthread listener_;
  std::jthread replySender_;
  std::jthread tunnelSender_;
  TaskGroup tasks_;  // forwarded queries and JIT calls
};

}  // namespace norvan::dns
