// Fakes at the daemon's boundaries: the event log, the service manager and the tunnel client.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/run.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"

namespace norvan::daemon::fakes {

// Keeps every message as "level: text" in call order and drops the event id, so tests can compare
// whole strings. The lock is there because the code under test may log from its own thread;
// Entries hands out a copy for the same reason.
class EventLog final : public platform::EventLog {
 public:
  Status Info(uint32_t, std::string_view msg) override { return add("info", msg); }
  Status Warning(uint32_t, std::string_view msg) override { return add("warning", msg); }
  Status Error(uint32_t, std::string_view msg) override { return add("error", msg); }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  Status add(std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::string(level) + ": " + std::string(msg));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A service manager in memory. A service's Query answers from `states` one by one (the last
// one repeats) once a stop was sent; before that it answers `state`.
struct FakeServiceState {
  bool installed = false;
  platform::ServiceState state = platform::ServiceState::Stopped;
  std::deque<platform::ServiceState> afterStop;
  std::vector<std::vector<std::string>> starts;
  int stops = 0;
  platform::RestartInfo restarts;
  std::optional<platform::ServiceConfig> created;
};

class Service final : public platform::Service {
 public:
  explicit Service(FakeServiceState& s) : s_(s) {}
  Result<platform::ServiceState> Query() override {
    // With afterStop = {StopPending, Stopped}, the first Query after a stop returns StopPending
    // and drops it, and later ones keep returning Stopped because the last entry stays. The answer
    // is also written to state, so Start and Stop judge by what was last reported. A test that
    // starts the service again must set stops back to 0, or the script goes on answering.
    if (s_.stops > 0 && !s_.afterStop.empty()) {
      s_.state = s_.afterStop.front();
      if (s_.afterStop.size() > 1) s_.afterStop.pop_front();
    }
    return s_.state;
  }
  Result<platform::RestartInfo> QueryRestarts() override { return s_.restarts; }
  Status Start(const std::vector<std::string>& args) override {
    if (s_.state != platform::ServiceState::Stopped) return Fail(std::string(platform::kErrServiceAlreadyRunning));
    s_.starts.push_back(args);
    s_.state = platform::ServiceState::Running;
    return {};
  }
  Result<platform::ServiceState> Stop() override {
    if (s_.state == platform::ServiceState::Stopped) return Fail(std::string(platform::kErrServiceNotActive));
    // Only counts the request. The state stays as it was until Query reads afterStop, so with an
    // empty script the service keeps its old state for good.
    ++s_.stops;
    return platform::ServiceState::StopPending;
  }
  Status Delete() override {
    s_.installed = false;
    return {};
  }

 private:
  // Borrowed from the test, which must keep it alive. Handles opened one after another share it
  // and so see each other's changes.
  FakeServiceState& s_;
};

class ServiceManager final : public platform::ServiceManager {
 public:
  explicit ServiceManager(FakeServiceState& s) : s_(s) {}
  Result<std::unique_ptr<platform::Service>> OpenService(const std::string&) override {
    if (!s_.installed) return Fail("The specified service does not exist as an installed service.");
    return std::unique_ptr<platform::Service>(new Service(s_));
  }
  Result<std::unique_ptr<platform::Service>> CreateService(const platform::ServiceConfig& config) override {
    s_.installed = true;
    s_.created = config;
    return std::unique_ptr<platform::Service>(new Service(s_));
  }
  std::string_view Backend() const override { return "fake"; }

 private:
  FakeServiceState& s_;
};

// Records the calls the run makes.
class TunnelClient final : public daemon::TunnelClient {
 public:
  struct Record {
    std::mutex mu;
    std::vector<std::string> calls;
    std::optional<daemon::TunnelConfig> tunnel;
    std::optional<daemon::ClientConfig> client;
    void add(std::string c) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(c));
    }
    // Returns a copy, so callers can poll while the run is still adding calls.
    std::vector<std::string> Calls() {
      std::lock_guard lock(mu);
      return calls;
    }
    bool HasClient() {
      std::lock_guard lock(mu);
      return client.has_value();
    }
  };
  explicit TunnelClient(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  Status StartApi() override {
    r_->add("StartApi");
    return {};
  }
  Status StopApi() override {
    r_->add("StopApi");
    return {};
  }
  Status StartTunnel(const daemon::TunnelConfig& c) override {
    {
      // The lock ends before add, which takes the same non-recursive mutex and would otherwise
      // deadlock. Storing the config first means that whoever sees "StartTunnel" in the calls also
      // finds the tunnel set.
      std::lock_guard lock(r_->mu);
      r_->tunnel = c;
    }
    r_->add("StartTunnel");
    return {};
  }
  Status StopTunnel() override {
    r_->add("StopTunnel");
    return {};
  }

 private:
  // Shared with the test, so the calls can still be read after the run has destroyed its client.
  std::shared_ptr<Record> r_;
};

}  // namespace norvan::daemon::fakes
