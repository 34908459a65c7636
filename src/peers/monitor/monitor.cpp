// The monitor's record, its sites, the probe status reports, the requests to the server
// and its life. The path checks are in path_checks.cpp, the LAN endpoints and rapid tests
// in local_endpoints.cpp, the exit node pinger in exit_node.cpp.
#include "peers/monitor/monitor.h"

#include "base/gofmt.h"
#include "logger/logger.h"
#include "websocket/client.h"
#include "websocket/messages.h"

namespace norvan::peers::monitor {
namespace {

// Looks a key up without inserting it, so queries about unknown sites do not grow the maps as
// operator[] would.
template <class Map>
auto valueOr(const Map& m, int64_t key, typename Map::mapped_type fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

// The constructor is private, which std::make_shared cannot reach, hence the plain new.
std::shared_ptr<PeerMonitor> PeerMonitor::New(PeerMonitorConfig config) {
  return std::shared_ptr<PeerMonitor>(new PeerMonitor(std::move(config)));
}

PeerMonitor::PeerMonitor(PeerMonitorConfig config)
    : send_(std::move(config.send)),
      siteStatus_(config.siteStatus),
      timings_(config.timings),
      manualPathChecks_(config.manualPathChecks),
      holepunchTester_(std::move(config.tester)),
      scheduler_(ProbeScheduler::New()),
      publicDNS_(config.publicDNS),
      holepunchInterval_(timings_.holepunchMinInterval, timings_.holepunchMaxInterval,
                         timings_.holepunchBackoffMultiplier) {
  // A failed stack does not fail construction: stack_ stays null, and dialer() then hands out a
  // function that reports an error for each dial.
  auto stack = MonitorStack::Create(config.middleDev, config.localIP);
  if (!stack) {
    logger::Error("Failed to initialize netstack for peer monitor: {}", stack.error());
  } else {
    stack_ = std::move(*stack);
  }
  // A tester given in the config takes precedence over one built from the bind. With neither,
  // holepunchTester_ stays null and the rapid tests and LAN checks return at once without a
  // result.
  if (!holepunchTester_ && config.sharedBind) {
    holepunchTester_ = holepunch::HolepunchTester::New(config.sharedBind, config.publicDNS);
  }
}

PeerMonitor::~PeerMonitor() { Close(); }

Dialer PeerMonitor::dialer() {
  if (stack_) return stack_->MakeDialer();
  return [](const std::string&) -> Result<std::unique_ptr<ProbeConn>> { return Fail("netstack not initialized"); };
}

// ---- life ----

void PeerMonitor::Start() {
  std::lock_guard lock(mutex_);
  // A second Start does nothing, and a closed monitor cannot be started again.
  if (running_ || closed_) return;
  running_ = true;
  for (const auto& [siteId, client] : monitors_) {
    // The callback carries the client itself as well as the site id, so onProbeStatus can tell
    // this client's reports from those of a later client for the same site. A client that fails to
    // start is logged and the loop goes on with the others.
    if (auto st = client->StartMonitor([this, siteId, client](const ConnectionStatus& s) {
          onProbeStatus(siteId, client, s);
        });
        !st) {
      logger::Error("Failed to start monitoring peer {}: {}\n", siteId, st.error());
    } else {
      logger::Info("Started monitoring peer {}\n", siteId);
    }
  }
  if (auto st = startHolepunchMonitorLocked(); !st) {
    logger::Warn("Failed to start holepunch monitor: {}", st.error());
  }
}

// Ends things in order of dependence: the background tasks, then the repeating requests, the probe
// clients, the scheduler, the stack and last the short tasks. The closed_ flag is tested and set
// under one lock, so a second call, such as the destructor's, returns at once.
void PeerMonitor::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  // closing_ must be set before the signal: a sleeper woken by it checks the flag, and would go
  // back to sleep if it were still false.
  closing_ = true;
  closingSignal_->Notify();
  stopHolepunchMonitor();
  // The task is moved out under exitNodeMu_ and joined after the lock is released, so the join
  // cannot block a task that needs that mutex.
  std::jthread exitNodeTask;
  {
    std::lock_guard lock(exitNodeMu_);
    exitNodeTask = std::move(exitNodeTask_);
  }
  if (exitNodeTask.joinable()) {
    exitNodeTask.request_stop();
    exitNodeTask.join();
  }
  {
    std::lock_guard lock(relaySendMu_);
    for (auto& [chain, stop] : relaySends_) stop();
    relaySends_.clear();
    relayChains_.clear();
  }
  {
    std::lock_guard lock(localSendMu_);
    for (auto& [chain, stop] : localSends_) stop();
    localSends_.clear();
    localChains_.clear();
  }
  {
    std::lock_guard lock(mutex_);
    logger::Debug("PeerMonitor: Starting cleanup");
    for (auto& [siteId, client] : monitors_) {
      logger::Debug("PeerMonitor: Stopping client for site {}", siteId);
      client->Close();
    }
    // With the map empty, a status report still waiting for mutex_ finds no client and returns
    // from onProbeStatus without effect.
    monitors_.clear();
    running_ = false;
  }
  // A status report under way finishes before the clients' stack goes.
  scheduler_->Stop();
  if (stack_) stack_->Close();
  logger::Debug("PeerMonitor: Cleanup complete");
  // The rapid tests capture a plain this pointer, so they must end before the object goes.
  // closing_ already cuts their pauses short, which bounds this wait.
  tasks_.Close();
  tasks_.Wait();
}

bool PeerMonitor::goTask(std::function<void()> fn) {
  if (closing_) return false;
  if (auto started = tasks_.Go(std::move(fn)); !started) {
    logger::Error("PeerMonitor: {}", started.error());
    return false;
  }
  return true;
}

// Returns true only once the full time has passed. A wake-up without closing goes round the loop
// again with the same deadline, so it does not lengthen the sleep.
bool PeerMonitor::sleepUnlessClosing(Duration d) {
  auto deadline = MonoClock::now() + d;
  while (!closing_) {
    // The generation is read before closing_ is checked again. If Close sets the flag and notifies
    // after that check, the generation has moved past the one seen, so the wait notices the change
    // instead of sleeping through it.
    uint64_t seen = closingSignal_->Generation();
    if (closing_) break;
    if (!closingSignal_->WaitChange(seen, deadline) && MonoClock::now() >= deadline) return true;
  }
  return false;
}

// ---- sites ----

Status PeerMonitor::AddPeer(int64_t siteId, const std::string& monitorAddress, const std::string& endpoint,
                            const std::vector<std::string>& localEndpoints) {
  std::lock_guard lock(mutex_);
  // A site already known, or a closed monitor, gives success and changes nothing: the existing
  // client and its endpoints stay as they were.
  if (monitors_.contains(siteId) || closed_) return {};
  auto client = ProbeClient::New(monitorAddress, dialer(), scheduler_, timings_.probe, timings_.probeIntervals);
  monitors_[siteId] = client;
  holepunchEndpoints_[siteId] = endpoint;
  holepunchStatus_[siteId] = false;
  localEndpoints_[siteId] = localEndpoints;
  localActiveEndpoint_[siteId] = "";
  localFailures_[siteId] = 0;
  // Before Start the client is only registered; Start goes through monitors_ and starts it then.
  if (!running_) return {};
  return client->StartMonitor([this, siteId, client](const ConnectionStatus& s) { onProbeStatus(siteId, client, s); });
}

// Clears the site from all the per-site maps under one lock, so a site added again with the same
// id does not inherit an old relay flag, failure count or round trip time.
void PeerMonitor::RemovePeer(int64_t siteId) {
  std::shared_ptr<ProbeClient> client;
  {
    std::lock_guard lock(mutex_);
    holepunchEndpoints_.erase(siteId);
    holepunchStatus_.erase(siteId);
    relayedPeers_.erase(siteId);
    holepunchFailures_.erase(siteId);
    localEndpoints_.erase(siteId);
    localActiveEndpoint_.erase(siteId);
    localFailures_.erase(siteId);
    wgConnectionStatus_.erase(siteId);
    wgConnectionRTT_.erase(siteId);
    if (auto it = monitors_.find(siteId); it != monitors_.end()) {
      client = std::move(it->second);
      monitors_.erase(it);
    }
  }
  // The client is closed after mutex_ is released. A report from it that arrives in between no
  // longer matches an entry in monitors_ and is dropped.
  if (client) client->Close();
}

void PeerMonitor::UpdatePeerEndpoint(int64_t siteId, const std::string& monitorAddress) {
  std::shared_ptr<ProbeClient> client;
  {
    std::lock_guard lock(mutex_);
    // The shared pointer is copied, so the client stays alive for the update even if RemovePeer
    // runs at the same time.
    if (auto it = monitors_.find(siteId); it != monitors_.end()) client = it->second;
  }
  if (!client) {
    logger::Warn("Cannot update endpoint: peer {} not found in monitor", siteId);
    return;
  }
  client->UpdateServerAddr(monitorAddress);
  logger::Info("Updated monitor endpoint for site {} to {}", siteId, monitorAddress);
}

void PeerMonitor::UpdateHolepunchEndpoint(int64_t siteId, const std::string& endpoint) {
  {
    std::lock_guard lock(mutex_);
    holepunchEndpoints_[siteId] = endpoint;
  }
  logger::Debug("Updated holepunch endpoint for site {} to {}", siteId, endpoint);
}

void PeerMonitor::UpdateLocalEndpoints(int64_t siteId, const std::vector<std::string>& localEndpoints) {
  {
    std::lock_guard lock(mutex_);
    localEndpoints_[siteId] = localEndpoints;
  }
  logger::Debug("Updated local endpoints for site {}: {}", siteId, gofmt::V(localEndpoints));
}

void PeerMonitor::SetPublicDNS(const std::vector<std::string>& servers) {
  {
    std::lock_guard lock(mutex_);
    publicDNS_ = servers;
  }
  if (holepunchTester_) holepunchTester_->SetPublicDNS(servers);
}

// ---- probe status ----

void PeerMonitor::onProbeStatus(int64_t siteId, const std::shared_ptr<ProbeClient>& client,
                                const ConnectionStatus& status) {
  bool hadStatus = false, previous = false, relayed = false;
  Duration rtt{};
  std::string active, endpoint;
  StatusChangeCallback onChange;
  {
    std::lock_guard lock(mutex_);
    // A report that was under way when the site went away.
    auto it = monitors_.find(siteId);
    // Comparing the pointer, not just the id, matters when a site is removed and added again: a
    // late report of the old client must not overwrite the state of the new one.
    if (it == monitors_.end() || it->second != client) return;
    // The old value is read before it is overwritten. hadStatus tells a first report from a
    // change, so a site that starts out disconnected is logged too, although previous is false by
    // default.
    if (auto s = wgConnectionStatus_.find(siteId); s != wgConnectionStatus_.end()) {
      hadStatus = true;
      previous = s->second;
    }
    wgConnectionStatus_[siteId] = status.Connected;
    // Only a positive round trip is stored. After a connected report of 20 ms, a connected one of
    // zero still passes on 20 ms, while a disconnected one passes on zero and leaves the 20 ms in
    // the map.
    if (status.Connected && status.RTT > Duration::zero()) wgConnectionRTT_[siteId] = status.RTT;
    // A lost probe that leaves the site connected shows the last round trip measured.
    if (status.Connected) rtt = valueOr(wgConnectionRTT_, siteId, Duration{});
    relayed = valueOr(relayedPeers_, siteId, false);
    active = valueOr(localActiveEndpoint_, siteId, std::string());
    endpoint = valueOr(holepunchEndpoints_, siteId, std::string());
    onChange = statusChangeCallback_;
  }
  // Only the log is limited to changes; the status sink and the callback below get every report
  // that passed the client check.
  if (!hadStatus || previous != status.Connected) {
    if (status.Connected) {
      logger::Info("WireGuard connection to site {} is CONNECTED (RTT: {})", siteId, gofmt::FormatDuration(rtt));
    } else {
      logger::Warn("WireGuard connection to site {} is DISCONNECTED", siteId);
    }
  }
  // An active LAN endpoint overrides the rest: it is reported as the site's endpoint and relayed
  // as false, even if relayedPeers_ still says true.
  if (siteStatus_) {
    bool local = !active.empty();
    siteStatus_->SiteConnection(siteId, status.Connected, rtt, local ? active : endpoint,
                                 local ? false : relayed, local);
  }
  if (onChange) onChange(siteId);
}

// An unknown site gives not connected, not relayed and a zero round trip. For a site that lost its
// connection the last measured round trip is still returned, unlike in the reports to the status
// sink.
ConnectionQuality PeerMonitor::GetConnectionQuality(int64_t siteId) {
  std::lock_guard lock(mutex_);
  return {valueOr(wgConnectionStatus_, siteId, false), valueOr(relayedPeers_, siteId, false),
          valueOr(wgConnectionRTT_, siteId, Duration{})};
}

// ---- relay state and settings ----

bool PeerMonitor::IsPeerRelayed(int64_t siteId) {
  std::lock_guard lock(mutex_);
  return valueOr(relayedPeers_, siteId, false);
}

void PeerMonitor::MarkPeerRelayed(int64_t siteId, bool relayed) {
  std::lock_guard lock(mutex_);
  relayedPeers_[siteId] = relayed;
  // Failures counted on the direct path are dropped when the site moves to the relay, while
  // marking it direct leaves the count alone.
  if (relayed) holepunchFailures_[siteId] = 0;
}

Status PeerMonitor::RequestRelay(int64_t siteId) { return sendRelay(siteId); }

void PeerMonitor::SetForceRelay(bool forceRelay) {
  {
    std::lock_guard lock(mutex_);
    forceRelay_ = forceRelay;
  }
  if (forceRelay) logger::Info("PeerMonitor configured with ForceRelay=true: direct P2P holepunch disabled");
}

// Takes effect for switches and fall-backs that follow. One under way may already have copied the
// old callback and still run it.
void PeerMonitor::SetLocalConnectionCallbacks(LocalSwitchCallback onSwitch, LocalFallbackCallback onFallback) {
  std::lock_guard lock(mutex_);
  localSwitchCallback_ = std::move(onSwitch);
  localFallbackCallback_ = std::move(onFallback);
}

void PeerMonitor::SetStatusChangeCallback(StatusChangeCallback callback) {
  std::lock_guard lock(mutex_);
  statusChangeCallback_ = std::move(callback);
}

// The clients are collected under the lock and changed outside it. A site added later is not
// covered: AddPeer builds its client with the intervals from timings_.
void PeerMonitor::SetPeerInterval(Duration min, Duration max) {
  std::vector<std::shared_ptr<ProbeClient>> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : monitors_) clients.push_back(c);
  }
  for (auto& c : clients) c->SetPacketInterval(min, max);
  logger::Info("Set peer monitor interval to min: {}, max: {}", gofmt::FormatDuration(min), gofmt::FormatDuration(max));
}

void PeerMonitor::ResetPeerInterval() {
  std::vector<std::shared_ptr<ProbeClient>> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : monitors_) clients.push_back(c);
  }
  for (auto& c : clients) c->ResetPacketInterval();
}

void PeerMonitor::SetPeerHolepunchInterval(Duration min, Duration max) {
  {
    std::lock_guard lock(mutex_);
    holepunchInterval_.SetBounds(min, max);
    // The flag is set under the same lock as the new bounds, so code that sees it under mutex_
    // also sees them. The signal follows once the lock is free.
    holepunchUpdate_ = true;
  }
  logger::Info("Set holepunch interval to min: {}, max: {}", gofmt::FormatDuration(min), gofmt::FormatDuration(max));
  holepunchSignal_->Notify();
}

void PeerMonitor::ResetPeerHolepunchInterval() {
  {
    std::lock_guard lock(mutex_);
    // Goes back to the bounds from timings_, the same values the constructor used.
    holepunchInterval_.SetBounds(timings_.holepunchMinInterval, timings_.holepunchMaxInterval);
    holepunchUpdate_ = true;
  }
  logger::Info("Reset holepunch interval to defaults: min={}, max={}",
               gofmt::FormatDuration(timings_.holepunchMinInterval), gofmt::FormatDuration(timings_.holepunchMaxInterval));
  holepunchSignal_->Notify();
}

Duration PeerMonitor::HolepunchInterval() {
  std::lock_guard lock(mutex_);
  return holepunchInterval_.Current();
}

// ---- requests to the server ----

Status PeerMonitor::sendRequest(RequestKind kind, int64_t siteId, const std::string& endpoint) {
  bool relayKind = kind == RequestKind::Relay || kind == RequestKind::Unrelay;
  // Without a control channel a relay or unrelay request fails, so the caller learns that the path
  // cannot be changed, while local and unlocal requests count as done.
  if (!send_) {
    if (relayKind) return Fail("websocket client is nil");
    return {};
  }
  std::string chainId = websocket::generateChainId();
  websocket::Json data = {{"siteId", siteId}};
  if (kind == RequestKind::Local) data["endpoint"] = endpoint;
  // The chain id travels with the message and is also the key of the sender table, so
  // CancelRelaySend or CancelLocalSend can later stop exactly this request.
  data["chainId"] = chainId;
  // Indexed by the value of RequestKind, so the order must match the enumerators: Relay is 0 and
  // Unlocal is 3.
  static constexpr const char* kTypes[] = {"client/wg/relay", "client/wg/unrelay", "client/wg/local",
                                           "client/wg/unlocal"};
  auto stop = send_(kTypes[static_cast<int>(kind)], std::move(data));

  // A newer request of a kind replaces the site's older one, which the server may never
  // acknowledge: the tables stay bounded by the sites.
  std::function<void()> superseded;
  {
    auto& mu = relayKind ? relaySendMu_ : localSendMu_;
    auto& sends = relayKind ? relaySends_ : localSends_;
    auto& chains = relayKind ? relayChains_ : localChains_;
    std::lock_guard lock(mu);
    auto key = std::make_pair(siteId, kind);
    // The key is site and kind together. If site 7 has a relay request under chain a and sends
    // another under chain b, the entry moves from a to b and a's sender is taken out to be
    // stopped. An unrelay request of site 7 has its own key and does not replace it.
    if (auto old = chains.find(key); old != chains.end()) {
      if (auto s = sends.find(old->second); s != sends.end()) {
        superseded = std::move(s->second);
        sends.erase(s);
      }
    }
    chains[key] = chainId;
    sends[chainId] = stop;
  }
  // The old sender is stopped after the table lock is released, so the stop function does not run
  // while other requests wait for it.
  if (superseded) superseded();

  switch (kind) {
    case RequestKind::Relay:
      logger::Info("Sent relay message for site {} (chain {})", siteId, chainId);
      break;
    case RequestKind::Unrelay:
      logger::Info("Sent unrelay message for site {} (chain {})", siteId, chainId);
      break;
    case RequestKind::Local:
      logger::Info("Sent local-connection message for site {} ({}, chain {})", siteId, endpoint, chainId);
      break;
    case RequestKind::Unlocal:
      logger::Info("Sent unlocal-connection message for site {} (chain {})", siteId, chainId);
      break;
  }
  return {};
}

// An empty id cancels every relay and unrelay request; any other id cancels one. The stop
// functions are moved out under the lock and called after it.
void PeerMonitor::CancelRelaySend(const std::string& chainId) {
  std::vector<std::function<void()>> stops;
  bool found = false;
  {
    std::lock_guard lock(relaySendMu_);
    if (chainId.empty()) {
      for (auto& [chain, stop] : relaySends_) stops.push_back(std::move(stop));
      relaySends_.clear();
      relayChains_.clear();
    } else if (auto it = relaySends_.find(chainId); it != relaySends_.end()) {
      stops.push_back(std::move(it->second));
      relaySends_.erase(it);
      // The chain table is keyed by site and kind, so the entry has to be found by its value.
      // Leaving it would keep a chain id that no longer has a sender.
      std::erase_if(relayChains_, [&](const auto& entry) { return entry.second == chainId; });
      found = true;
    }
  }
  for (auto& stop : stops) stop();
  if (chainId.empty()) {
    logger::Info("Cancelled all relay senders");
  } else if (found) {
    logger::Info("Cancelled relay sender for chain {}", chainId);
  } else {
    // An id cancelled before or replaced by a newer request ends up here; it is logged and changes
    // nothing.
    logger::Warn("CancelRelaySend: no active sender for chain {}", chainId);
  }
}

// Works as CancelRelaySend does, but on the tables and mutex of the local and unlocal requests, so
// a relay chain id is not found here.
void PeerMonitor::CancelLocalSend(const std::string& chainId) {
  std::vector<std::function<void()>> stops;
  bool found = false;
  {
    std::lock_guard lock(localSendMu_);
    if (chainId.empty()) {
      for (auto& [chain, stop] : localSends_) stops.push_back(std::move(stop));
      localSends_.clear();
      localChains_.clear();
    } else if (auto it = localSends_.find(chainId); it != localSends_.end()) {
      stops.push_back(std::move(it->second));
      localSends_.erase(it);
      std::erase_if(localChains_, [&](const auto& entry) { return entry.second == chainId; });
      found = true;
    }
  }
  for (auto& stop : stops) stop();
  if (chainId.empty()) {
    logger::Info("Cancelled all local-connection senders");
  } else if (found) {
    logger::Info("Cancelled local-connection sender for chain {}", chainId);
  } else {
    logger::Warn("CancelLocalSend: no active sender for chain {}", chainId);
  }
}

std::size_t PeerMonitor::PendingRelaySends() {
  std::lock_guard lock(relaySendMu_);
  return relaySends_.size();
}

std::size_t PeerMonitor::PendingLocalSends() {
  std::lock_guard lock(localSendMu_);
  return localSends_.size();
}

// ---- the factory ----

MonitorFactory MakeMonitorFactory(MonitorTimings timings) {
  // The timings are copied into the factory, so every monitor it makes gets the same values and
  // none depends on the caller's object.
  return [timings](const MonitorParams& params) -> std::shared_ptr<PathMonitor> {
    PeerMonitorConfig config;
    // Without a websocket client config.send stays empty, which sendRequest takes as a tunnel
    // without a control channel.
    if (params.wsClient) {
      // The sender holds only a weak pointer, so the monitor does not keep the websocket client
      // alive after its owner lets go.
      std::weak_ptr<websocket::Client> weak = params.wsClient;
      config.send = [weak, timings](const std::string& type, websocket::Json data) -> std::function<void()> {
        auto ws = weak.lock();
        // Returns a function that does nothing rather than an empty one: sendRequest stores the
        // result and Close calls it unchecked, and calling an empty std::function throws.
        if (!ws) return [] {};
        return ws->SendMessageInterval(type, std::move(data), timings.requestInterval, timings.requestMaxAttempts).stop;
      };
    }
    config.middleDev = params.middleDev;
    config.localIP = params.localIP;
    config.sharedBind = params.sharedBind;
    config.siteStatus = params.siteStatus;
    config.publicDNS = params.publicDNS;
    config.timings = timings;
    return PeerMonitor::New(std::move(config));
  };
}

}  // namespace norvan::peers::monitor
