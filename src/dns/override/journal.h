// The override's journal: before the host's DNS is changed, what it takes to put it back is
// written to a small file in the data root (atomically, readable by root only). A restore
// removes it; a run that dies (crash, kill -9, power loss) leaves it behind, and the next
// start or the service's stop repairs the host from it, so DNS never stays pointed at a
// proxy that is gone.
//
// Threads: a Journal is a path; callers serialise their own writes (the override does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace norvan::dns::override {

struct JournalRecord {
  std::string configurator;   // the configurator's Name(), which knows how to repair
  std::string interfaceName;  // the tunnel interface the override was for
  std::string proxy;          // the DNS server it set
  int64_t pid = 0;            // the run that wrote it, and when that process started, so a
  uint64_t startTime = 0;     // live run's journal is never taken for a dead one's
  nlohmann::json state;       // the configurator's own record of what to restore
};

class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}

  // <data root>/Norvan/client/dns-override.json
  static std::string DefaultPath();

  const std::string& Path() const { return path_; }

  // Replaces the journal with `record` (the current process as its writer).
  Status Write(JournalRecord record) const;
  // The record, or nullopt without a journal. A file that is not a whole record (cut short
  // by a power loss, edited, garbage) is an error: "corrupt DNS override journal <path>: ...".
  Result<std::optional<JournalRecord>> Read() const;
  // Removes the journal; no error when there is none.
  Status Remove() const;

 private:
  std::string path_;
};

}  // namespace norvan::dns::override
