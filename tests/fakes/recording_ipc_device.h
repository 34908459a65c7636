// An engine configuration endpoint that records every "set" text, for golden tests of the
// texts the daemon sends; FailWith makes the next sets fail with the given error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/ipc.h"

namespace norvan::fakes {

class RecordingIpcDevice final : public wg::IpcDevice {
 public:
  Status IpcSet(std::string_view config) override {
    std::lock_guard lock(mu_);
    if (failure_) return Fail(*failure_);
    sets_.emplace_back(config);
    return {};
  }
  Result<std::string> IpcGet() override { return get_; }

  std::vector<std::string> Sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  void FailWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  void SetGetText(std::string text) { get_ = std::move(text); }

 private:
  std::mutex mu_;
  std::vector<std::string> sets_;
  std::optional<Error> failure_;
  std::string get_;
};

}  // namespace norvan::fakes
