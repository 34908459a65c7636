// The in-memory ring of recent log entries that the local API serves and clears. The slots
// for all entries are allocated once; ids come from a counter that is never reset, so a
// reader can tell new entries from old ones across a Clear.
//
// Memory is bounded in bytes as well as entries: a message is cut to maxEntryBytes, and the
// oldest entries make room when the messages' buffers together would pass maxBytes. A slot
// keeps its buffer for reuse only while it is small, so a burst of long lines does not stay
// resident after the lines have been overwritten.
//
// Locks: a reader/writer lock; the text handler takes it after its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"

namespace norvan::logger {

struct LogEntry {
  int64_t ID = 0;
  WallTime Timestamp;
  std::string Level;    // debug, info, warn, error or fatal
  std::string Message;  // message plus attribute text
};

// {"id":1,"timestamp":"2024-03-09T07:05:01.123456789+01:00","level":"info","message":"..."}
void to_json(nlohmann::json& j, const LogEntry& e);
// RFC 3339 in local time with nanoseconds, trailing zeros of the fraction dropped.
std::string FormatRFC3339Nano(WallTime t);

class LogRingBuffer {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 2 << 20;
  static constexpr std::size_t kDefaultMaxEntryBytes = 16 << 10;

  explicit LogRingBuffer(std::size_t capacity = 1000, std::size_t maxBytes = kDefaultMaxBytes,
                         std::size_t maxEntryBytes = kDefaultMaxEntryBytes);

  void Push(std::string_view level, std::string_view message);
  // The last `limit` entries whose level equals `level` ("" and "all" match every entry),
  // oldest first; limit < 1 or beyond the count means all held entries.
  std::vector<LogEntry> GetRecent(int limit, std::string_view level) const;
  void Clear();

  std::size_t Capacity() const { return capacity_; }
  // The bytes that the held messages' buffers take.
  std::size_t HeldBytes() const;

 private:
  // Drops the oldest entry and its buffer.
  void evictOldestLocked();
  void storeLocked(std::string& slot, std::string_view message);

  mutable std::shared_mutex mu_;
  const std::size_t capacity_;
  const std::size_t maxBytes_;
  const std::size_t maxEntryBytes_;
  std::vector<LogEntry> entries_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;  // capacity of every slot's message buffer
  std::atomic<int64_t> seq_{0};
};

// The process-wide ring (capacity 1000) that the text handler feeds.
LogRingBuffer& GlobalLogBuffer();

}  // namespace norvan::logger
