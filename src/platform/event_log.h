// The system event log under a source name: information, warning and error entries with an
// event id. On Windows it is the Application event log. On Linux it is syslog (facility
// daemon, the source as the tag), spoken over the local syslog socket; with no syslog daemon
// listening, entries go to standard error so that they still reach the service's output.
//
// Threads: an EventLog may be written from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Status Info(uint32_t eventId, std::string_view msg) = 0;
  virtual Status Warning(uint32_t eventId, std::string_view msg) = 0;
  virtual Status Error(uint32_t eventId, std::string_view msg) = 0;
};

Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& source);
// The same with the syslog socket given (tests); on Windows `where` names the machine whose
// log receives the entries (empty: this one).
Result<std::unique_ptr<EventLog>> OpenEventLogAt(const std::string& source, const std::string& where);

// Registering a source: syslog needs no registration, so on Linux these only check the name;
// on Windows they write and delete the source's key under the Application log.
Status InstallEventLogSource(const std::string& source);
Status RemoveEventLogSource(const std::string& source);

}  // namespace norvan::platform
