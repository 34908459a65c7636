// The hole punch manager (manager.h): the rotation, the send task and the datagram.
//
// The send task is a loop over one step function (`advance`): it starts with a pass to
// every resolved node, then ticks at the current interval, which doubles after
// each tick up to the maximum; an update (rotation or intervals changed) resolves the
// rotation again, restarts the interval at the minimum and sends at once. Names are
// resolved only at the start, on updates and on triggers, never per tick. Tests build the
// manager without its thread and call Step on a fake clock.
//
// Threads: the caller's (every operation), the send task (one per running manager), and
// TriggerHolePunch on its caller's thread. mu_ guards the rotation, the token, the public
// DNS list, the intervals and the run; it is never held while resolving or sending. A run's
// own state (its resolved nodes and next tick) belongs to whoever drives it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/netip.h"
#include "holepunch/manager.h"

namespace norvan::holepunch {

// Turns an endpoint text into an address text through the given DNS servers (empty: the
// system resolver).
using Resolver =
    std::function<Result<std::string>(std::string_view endpoint, const std::vector<std::string>& dnsServers)>;

class ManagerImpl final : public Manager {
 public:
  struct Options {
    const Clock* clock = &SystemClock();
    // util::ResolveDomainUpstream, or util::ResolveDomain without DNS servers, when empty.
    Resolver resolve;
    // False: no send task; the caller drives a started run with Step (tests).
    bool runTask = true;
  };

  ManagerImpl(Settings settings, Options options);
  // Stops the task.
  ~ManagerImpl() override;
  ManagerImpl(const ManagerImpl&) = delete;
  ManagerImpl& operator=(const ManagerImpl&) = delete;

  void SetToken(const std::string& token) override;
  void SetPublicDNS(const std::vector<std::string>& servers) override;
  Status StartMultipleExitNodes(const std::vector<ExitNode>& nodes) override;
  void Stop() override;
  bool AddExitNode(const ExitNode& node) override;
  bool RemoveExitNode(const std::string& endpoint) override;
  int RemoveExitNodesByPeer(int64_t siteId) override;
  std::vector<ExitNode> GetExitNodes() override;
  Status TriggerHolePunch() override;
  void SetServerHolepunchInterval(Duration min, Duration max) override;
  void ResetServerHolepunchInterval() override;

  // The current interval of the cycle.
  Duration Interval() const;
  bool Running() const;
  // Without a task: runs what the current run has due at the clock's time (its first pass,
  // a pending update, a tick) and returns when its next tick is due; nullopt when no run
  // is started.
  std::optional<MonoTime> Step();

 private:
  // One send target of a pass.
  struct resolvedExitNode {
    AddrPort remoteAddr;
    std::string publicKey;
    std::string endpointName;
  };
  // One start of the send task until its stop.
  struct Run {
    Signal wake;           // stop or update posted
    bool stopped = false;  // mu_
    bool updatePending = false;  // mu_: the update queue of capacity 1
    // The driver's own state.
    bool started = false;
    std::vector<resolvedExitNode> resolved;
    MonoTime nextTick{};
  };

  void runTask(const std::shared_ptr<Run>& run);
  // One step of the run at `now`; returns the next tick's time.
  MonoTime advance(Run& run, MonoTime now);
  void finish(const std::shared_ptr<Run>& run);
  // Resolves every node of a copy of the rotation; unresolvable nodes are logged and left
  // out.
  std::vector<resolvedExitNode> resolveRotation();
  std::optional<resolvedExitNode> resolveNode(const ExitNode& node, const std::vector<std::string>& dns);
  Status sendHolePunch(const AddrPort& to, const std::string& serverPublicKey);
  void sendPass(const std::vector<resolvedExitNode>& nodes, bool initial);
  void postUpdateLocked();

  const Settings settings_;
  const Clock& clock_;
  const Resolver resolve_;
  const bool runTask_;

  mutable std::mutex mu_;
  std::string token_;
  std::vector<std::string> publicDNS_;
  std::map<std::string, ExitNode> exitNodes_;
  Duration interval_;
  Duration intervalMin_;
  Duration intervalMax_;
  std::shared_ptr<Run> run_;  // the running one; null when idle
  std::jthread task_;
};

}  // namespace norvan::holepunch
