/*
 * Keeps the newest log entries in a circular array and renders entries as JSON. The held entries
 * are the count_ slots from start_ on, wrapping at capacity_. Push fills the next slot, or the
 * oldest one when full, then evicts from the old end until the byte limit holds or one entry is
 * left; GetRecent copies entries out under the shared lock. bytes_ must match the heap buffers of
 * all slots, so whatever changes a message buffer updates it too, with mu_ held exclusively.
 */
#include "logger/ring.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/os.h"
#include "logger/logger.h"

namespace norvan::logger {

std::string FormatRFC3339Nano(WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long nanos = static_cast<long>((t - secs) / std::chrono::nanoseconds(1));
  std::time_t tt = WallClock::to_time_t(secs);
  auto [tm, utcOffset] = LocalTime(tt);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Nine digits keep the leading zeros: 5000000 ns becomes "005000000" and then ".005".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = utcOffset;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

void to_json(nlohmann::json& j, const LogEntry& e) {
  j = nlohmann::json{{"id", e.ID},
                     {"timestamp", FormatRFC3339Nano(e.Timestamp)},
                     {"level", e.Level},
                     {"message", e.Message}};
}

namespace {

// Slots keep buffers up to this size for reuse; larger ones are given back when replaced.
constexpr std::size_t kKeptBufferBytes = 1024;

// A capacity of up to 15 bytes counts as nothing, since so short a text can sit inside the string
// object.
std::size_t bufferBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }

}  // namespace

LogRingBuffer::LogRingBuffer(std::size_t capacity, std::size_t maxBytes, std::size_t maxEntryBytes)
    : capacity_(capacity), maxBytes_(maxBytes), maxEntryBytes_(maxEntryBytes), entries_(capacity) {}

void LogRingBuffer::storeLocked(std::string& slot, std::string_view message) {
  bytes_ -= bufferBytes(slot);
  // Swapping with an empty string frees the buffer, which assign would keep: a 100-byte message
  // put in a slot with an 8000-byte buffer releases it, a 5000-byte one reuses it.
  if (slot.capacity() > kKeptBufferBytes && message.size() <= kKeptBufferBytes) std::string().swap(slot);
  if (message.size() > maxEntryBytes_) {
    slot = Clip(message, maxEntryBytes_);
  } else {
    slot.assign(message);  // reuses the slot's buffer once it has grown
  }
  bytes_ += bufferBytes(slot);
}

void LogRingBuffer::evictOldestLocked() {
  std::string& old = entries_[start_].Message;
  bytes_ -= bufferBytes(old);
  std::string().swap(old);
  start_ = (start_ + 1) % capacity_;
  --count_;
}

void LogRingBuffer::Push(std::string_view level, std::string_view message) {
  std::unique_lock lock(mu_);
  // Without slots, the modulo below would divide by zero.
  if (capacity_ == 0) return;
  if (count_ == capacity_) {  // the oldest entry's slot takes the new one, buffer and all
    start_ = (start_ + 1) % capacity_;
    --count_;
  }
  // With capacity 1000, start_ 0 and a full ring, start_ has just become 1 and count_ 999, so the
  // slot is 1000 % 1000 = 0, the oldest.
  std::size_t slot = (start_ + count_) % capacity_;
  LogEntry& e = entries_[slot];
  e.ID = seq_.fetch_add(1) + 1;
  e.Timestamp = WallClock::now();
  e.Level.assign(level);
  storeLocked(e.Message, message);
  ++count_;
  // The new entry always stays, however long it is (it was cut to maxEntryBytes).
  while (bytes_ > maxBytes_ && count_ > 1) evictOldestLocked();
}

std::size_t LogRingBuffer::HeldBytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

std::vector<LogEntry> LogRingBuffer::GetRecent(int limit, std::string_view level) const {
  std::shared_lock lock(mu_);
  std::size_t want = (limit < 1 || static_cast<std::size_t>(limit) > count_)
                         ? count_
                         : static_cast<std::size_t>(limit);
  bool all = level.empty() || level == "all";
  // Walk from the newest backwards so only the kept entries are copied.
  std::vector<LogEntry> out;
  out.reserve(want);
  for (std::size_t i = count_; i > 0 && out.size() < want; --i) {
    // With capacity 1000, start_ 998 and five entries, i = 5 gives slot 1002 % 1000 = 2, the
    // newest.
    const LogEntry& e = entries_[(start_ + i - 1) % capacity_];
    if (all || e.Level == level) out.push_back(e);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void LogRingBuffer::Clear() {
  std::unique_lock lock(mu_);
  for (auto& e : entries_) {
    if (e.Message.capacity() > kKeptBufferBytes) std::string().swap(e.Message);
  }
  bytes_ = 0;
  // Small buffers stay with their slots for reuse, so they still count.
  for (const auto& e : entries_) bytes_ += bufferBytes(e.Message);
  start_ = 0;
  count_ = 0;
}

LogRingBuffer& GlobalLogBuffer() {
  // Never deleted, so static destructors can still log.
  static LogRingBuffer* ring = new LogRingBuffer(1000);
  return *ring;
}

}  // namespace norvan::logger
