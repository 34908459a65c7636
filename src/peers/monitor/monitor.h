// The per-tunnel path monitor: watches every site and decides which path its WireGuard
// traffic should take - direct to its public endpoint, to one of its LAN endpoints, or
// through the relay the server offers. It never changes WireGuard itself: it asks the
// server (relay, unrelay, local and unlocal requests, repeated until acknowledged) and the
// peer manager (the local connection callbacks), and reports each site to the local API.
//
// What it observes:
//  - each site's probe client (probe_client.h) says whether traffic through the tunnel
//    reaches the site and how long a round trip takes (the WireGuard connection status);
//  - the hole punch tester says whether the site's public endpoint answers a test from the
//    WireGuard port: three failures in a row while direct ask for the relay, a success
//    while relayed asks for the way back;
//  - the LAN endpoint checks find a site reachable on its local network and prefer it, and
//    fall back (with a rapid test of the other paths) when it stops answering;
//  - while an exit node is connected, an ICMP ping through the tunnel every 3 s.
//
// Threads: the probe scheduler (all probe clients, and the status callback), the path
// check task (LAN and hole-punch checks), the stack's packet sender, the exit node pinger,
// and short counted tasks for the rapid fall-back tests. mutex_ guards the per-site maps,
// the intervals, the flags and the callbacks; it is never held while a test runs, a
// request is sent, the API is told or a callback runs. relaySendMu_ and localSendMu_ guard
// their sender tables only; exitNodeMu_ the exit node addresses. Close takes them one
// after the other, never two at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/adaptive_interval.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/task_group.h"
#include "holepunch/tester.h"
#include "peers/monitor/monitor_stack.h"
#include "peers/monitor/probe_client.h"
#include "peers/path_monitor.h"
#include "websocket/codec.h"

namespace norvan::peers::monitor {

// Sends one repeating request to the server; returns the function that stops it. An
// empty sender stands for a tunnel without a control channel.
using RepeatingSender = std::function<std::function<void()>(const std::string& type, websocket::Json data)>;

// Every period and limit of the monitor. The defaults are the product's; the tests of
// this module, and the end-to-end world through a test-only setting, shorten them.
struct MonitorTimings {
  ProbeSettings probe;
  ProbeIntervals probeIntervals;
  Duration holepunchTimeout = std::chrono::seconds(2);
  int holepunchMaxAttempts = 3;  // also the failure limit of an active LAN endpoint
  Duration holepunchMinInterval = std::chrono::seconds(2);
  Duration holepunchMaxInterval = std::chrono::seconds(30);
  double holepunchBackoffMultiplier = 1.5;
  Duration localTestTimeout = std::chrono::milliseconds(300);
  Duration rapidTestInterval = std::chrono::milliseconds(200);
  Duration rapidTestTimeout = std::chrono::milliseconds(400);
  int rapidTestMaxAttempts = 5;
  Duration requestInterval = std::chrono::seconds(2);
  int requestMaxAttempts = 10;
  Duration exitNodePingInterval = std::chrono::seconds(3);
  Duration exitNodePingTimeout = std::chrono::seconds(1);
};

struct PeerMonitorConfig {
  RepeatingSender send;
  std::shared_ptr<device::MiddleDevice> middleDev;
  std::string localIP;
  std::shared_ptr<bind::SharedBind> sharedBind;
  peers::SiteStatusSink* siteStatus = nullptr;
  std::vector<std::string> publicDNS;
  // The path tester; made from sharedBind when absent (none without a bind).
  std::shared_ptr<holepunch::EndpointTester> tester;
  MonitorTimings timings;
  // Tests run the path checks themselves (RunPathChecks) instead of the background task.
  bool manualPathChecks = false;
};

class PeerMonitor final : public PathMonitor, public std::enable_shared_from_this<PeerMonitor> {
 public:
  static std::shared_ptr<PeerMonitor> New(PeerMonitorConfig config);
  ~PeerMonitor() override;

  void Start() override;
  void Close() override;

  Status AddPeer(int64_t siteId, const std::string& monitorAddress, const std::string& endpoint,
                 const std::vector<std::string>& localEndpoints) override;
  void RemovePeer(int64_t siteId) override;
  void UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) override;
  void UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& localEndpoints) override;
  void UpdatePeerEndpoint(int64_t siteId, const std::string& monitorAddress) override;

  bool IsPeerRelayed(int64_t siteId) override;
  void MarkPeerRelayed(int64_t siteId, bool relayed) override;
  Status RequestRelay(int64_t siteId) override;
  void CancelRelaySend(const std::string& chainId) override;
  void CancelLocalSend(const std::string& chainId) override;

  bool RapidTestPeer(int64_t siteId, const std::string& endpoint) override;
  std::string RapidTestLocalEndpoints(int64_t siteId, const std::vector<std::string>& candidates) override;

  void SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback) override;
  void SetStatusChangeCallback(StatusChangeCallback callback) override;
  ConnectionQuality GetConnectionQuality(int64_t siteId) override;

  void SetForceRelay(bool forceRelay) override;
  void SetPublicDNS(const std::vector<std::string>& servers) override;

  void SetPeerInterval(Duration min, Duration max) override;
  void ResetPeerInterval() override;
  void SetPeerHolepunchInterval(Duration min, Duration max) override;
  void ResetPeerHolepunchInterval() override;

  void SetExitNode(const std::string& serverIP, const std::string& tunnelIP) override;
  void ClearExitNode() override;

  // One pass of the path checks as the background task runs it (LAN endpoints, then the
  // public endpoints); whether any site's path or test status changed.
  bool RunPathChecks();
  // The hole-punch check task's current period.
  Duration HolepunchInterval();
  // Repeating requests not yet acknowledged (relay/unrelay, local/unlocal).
  std::size_t PendingRelaySends();
  std::size_t PendingLocalSends();
  // Waits for the short tasks (rapid fall-back tests) started so far.
  void WaitForTasks() { tasks_.Wait(); }

 private:
  enum class RequestKind { Relay, Unrelay, Local, Unlocal };

  explicit PeerMonitor(PeerMonitorConfig config);

  // The probe client's report for a site.
  void onProbeStatus(int64_t siteId, const std::shared_ptr<ProbeClient>& client, const ConnectionStatus& status);
  Dialer dialer();

  // The path check task.
  Status startHolepunchMonitorLocked();
  void stopHolepunchMonitor();
  void runHolepunchMonitor(const std::stop_token& stop);
  bool checkHolepunchEndpoints();

  // LAN endpoints.
  bool checkLocalEndpoints();
  void activateLocalEndpoint(int64_t siteId, const std::string& endpoint);
  void deactivateLocalEndpoint(int64_t siteId);
  void rapidTestOnLocalFallback(int64_t siteId, const std::string& publicEndpoint,
                                const std::vector<std::string>& candidates);

  // Requests to the server.
  Status sendRequest(RequestKind kind, int64_t siteId, const std::string& endpoint = {});
  Status sendRelay(int64_t siteId) { return sendRequest(RequestKind::Relay, siteId); }
  Status sendUnRelay(int64_t siteId) { return sendRequest(RequestKind::Unrelay, siteId); }
  void sendLocal(int64_t siteId, const std::string& endpoint) { (void)sendRequest(RequestKind::Local, siteId, endpoint); }
  void sendUnLocal(int64_t siteId) { (void)sendRequest(RequestKind::Unlocal, siteId); }

  // The exit node pinger.
  Status addExitNodeAddress(const std::string& tunnelIP);
  void removeExitNodeAddress(const std::string& tunnelIP);
  void runExitNodeMonitor(const std::stop_token& stop, std::string serverIP, std::string tunnelIP);
  Result<Duration> pingExitNode(const std::string& serverIP, const std::string& tunnelIP, Duration timeout);

  // Runs fn on a counted task; false when the monitor is closing or no thread could start.
  bool goTask(std::function<void()> fn);
  // Sleeps for d unless the monitor closes first; false when it closed.
  bool sleepUnlessClosing(Duration d);

  const RepeatingSender send_;
  peers::SiteStatusSink* const siteStatus_;
  const MonitorTimings timings_;
  const bool manualPathChecks_;
  std::shared_ptr<holepunch::EndpointTester> holepunchTester_;
  std::unique_ptr<MonitorStack> stack_;
  std::shared_ptr<ProbeScheduler> scheduler_;

  std::mutex mutex_;
  bool running_ = false;
  bool closed_ = false;
  std::vector<std::string> publicDNS_;
  std::map<int64_t, std::shared_ptr<ProbeClient>> monitors_;
  std::map<int64_t, std::string> holepunchEndpoints_;
  std::map<int64_t, bool> holepunchStatus_;
  std::map<int64_t, int> holepunchFailures_;
  std::map<int64_t, bool> relayedPeers_;
  std::map<int64_t, std::vector<std::string>> localEndpoints_;
  std::map<int64_t, std::string> localActiveEndpoint_;
  std::map<int64_t, int> localFailures_;
  std::map<int64_t, bool> wgConnectionStatus_;
  std::map<int64_t, Duration> wgConnectionRTT_;
  bool forceRelay_ = false;
  AdaptiveInterval holepunchInterval_;
  LocalSwitchCallback localSwitchCallback_;
  LocalFallbackCallback localFallbackCallback_;
  StatusChangeCallback statusChangeCallback_;
  std::jthread holepunchTask_;
  bool holepunchUpdate_ = false;
  const std::shared_ptr<Signal> holepunchSignal_ = std::make_shared<Signal>();

  // Sender tables: chain id -> stop function, and each site's newest chain per kind (a
  // newer request of a kind supersedes the older one, so the tables stay bounded).
  std::mutex relaySendMu_;
  std::map<std::string, std::function<void()>> relaySends_;
  std::map<std::pair<int64_t, RequestKind>, std::string> relayChains_;
  std::mutex localSendMu_;
  std::map<std::string, std::function<void()>> localSends_;
  std::map<std::pair<int64_t, RequestKind>, std::string> localChains_;

  std::mutex exitNodeMu_;
  std::string exitNodeServerIP_;
  std::string exitNodeTunnelIP_;
  std::jthread exitNodeTask_;

  std::atomic<bool> closing_{false};
  const std::shared_ptr<Signal> closingSignal_ = std::make_shared<Signal>();
  TaskGroup tasks_;  // short tasks: rapid fall-back tests
};

// The factory the tunnel client plugs in: requests go through the session's control
// channel (every 2 s, at most 10 times, until acknowledged).
MonitorFactory MakeMonitorFactory(MonitorTimings timings = {});

}  // namespace norvan::peers::monitor
