// A path monitor for the peer manager's tests: records the calls the manager makes,
// answers as told, and reports measured paths to the status callback on demand.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "peers/path_monitor.h"

namespace norvan::peers::testing {

// Tests steer the answers through the public sets and maps, and read the manager's calls back as
// text through Calls() and Called(). The manager may call in from its own threads, so the shared
// data is read and written under mu_.
class RecordingMonitor final : public PathMonitor {
 public:
  void Start() override { record("Start"); }
  void Close() override { record("Close"); }
  Status AddPeer(int64_t id, const std::string& addr, const std::string& ep,
                 const std::vector<std::string>& locals) override {
    // Local endpoints are recorded by number, not by value: two of them end the text with " 2".
    record(fmt::format("AddPeer {} {} {} {}", id, addr, ep, locals.size()));
    return {};
  }
  void RemovePeer(int64_t id) override { record(fmt::format("RemovePeer {}", id)); }
  void UpdateHolepunchEndpoint(int64_t id, const std::string& ep) override {
    record(fmt::format("UpdateHolepunchEndpoint {} {}", id, ep));
  }
  void UpdateLocalEndpoints(int64_t id, const std::vector<std::string>& l) override {
    record(fmt::format("UpdateLocalEndpoints {} {}", id, l.size()));
  }
  void UpdatePeerEndpoint(int64_t id, const std::string& addr) override {
    record(fmt::format("UpdatePeerEndpoint {} {}", id, addr));
  }
  bool IsPeerRelayed(int64_t id) override {
    std::lock_guard lock(mu_);
    return relayed.contains(id);
  }
  void MarkPeerRelayed(int64_t id, bool r) override {
    // Must come before the lock: record() takes mu_ itself, and a std::mutex cannot be locked
    // twice by one thread.
    record(fmt::format("MarkPeerRelayed {} {}", id, r));
    std::lock_guard lock(mu_);
    if (r) relayed.insert(id);
    else relayed.erase(id);
  }
  Status RequestRelay(int64_t id) override {
    record(fmt::format("RequestRelay {}", id));
    return {};
  }
  // Neither cancel call is recorded, so Called() cannot be used to expect them.
  void CancelRelaySend(const std::string&) override {}
  void CancelLocalSend(const std::string&) override {}
  // Answers at once from directWorks, without probing; a site not listed there counts as
  // unreachable.
  bool RapidTestPeer(int64_t id, const std::string&) override {
    std::lock_guard lock(mu_);
    return directWorks.contains(id);
  }
  std::string RapidTestLocalEndpoints(int64_t id, const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    return workingLocal.contains(id) ? workingLocal.at(id) : "";
  }
  void SetLocalConnectionCallbacks(LocalSwitchCallback s, LocalFallbackCallback f) override {
    std::lock_guard lock(mu_);
    onSwitch = std::move(s);
    onFallback = std::move(f);
  }
  void SetStatusChangeCallback(StatusChangeCallback c) override {
    std::lock_guard lock(mu_);
    statusCallback = std::move(c);
  }
  ConnectionQuality GetConnectionQuality(int64_t id) override {
    std::lock_guard lock(mu_);
    return qualities.contains(id) ? qualities.at(id) : ConnectionQuality{};
  }
  // Sets a site's measured path and reports it, as a probe report does.
  void Report(int64_t id, ConnectionQuality q) {
    // The callback is copied under the lock but called after it is released, since it may come
    // back through GetConnectionQuality(), which locks mu_ again. The quality is stored first so
    // that the callback finds the new value. Without a callback the value is just stored.
    StatusChangeCallback c;
    {
      std::lock_guard lock(mu_);
      qualities[id] = q;
      c = statusCallback;
    }
    if (c) c(id);
  }
  void SetForceRelay(bool f) override { record(fmt::format("SetForceRelay {}", f)); }
  void SetPublicDNS(const std::vector<std::string>& s) override { record(fmt::format("SetPublicDNS {}", s.size())); }
  void SetPeerInterval(Duration, Duration) override {}
  void ResetPeerInterval() override {}
  void SetPeerHolepunchInterval(Duration, Duration) override {}
  void ResetPeerHolepunchInterval() override {}
  void SetExitNode(const std::string& s, const std::string& t) override { record("SetExitNode " + s + " " + t); }
  void ClearExitNode() override { record("ClearExitNode"); }

  // Returns a copy, so a test can walk through it while another thread goes on recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Compares whole texts: "RemovePeer 1" does not match a recorded "RemovePeer 12".
  bool Called(const std::string& call) {
    auto c = Calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

  // Guards the fields below and calls_. A test that writes them while a manager is running must
  // hold it as well.
  std::mutex mu_;
  std::set<int64_t> relayed;
  std::set<int64_t> directWorks;
  std::map<int64_t, std::string> workingLocal;
  LocalSwitchCallback onSwitch;
  LocalFallbackCallback onFallback;
  StatusChangeCallback statusCallback;
  std::map<int64_t, ConnectionQuality> qualities;

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls_;
};

}  // namespace norvan::peers::testing
