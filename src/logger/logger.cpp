/*
 * Turns a level, a message and attributes into one text or JSON line and hands it to the output
 * writer. A call passes the threshold in Logger::Log, has an overlong message clipped, and goes to
 * the current Handler, which formats first and locks its own mutex only to write. Text lines also
 * go to the recent-log ring, with their level in lower case; JSON lines do not. SetOutput replaces
 * the Handler while calls in progress finish on the one they already hold.
 */
#include "logger/logger.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/os.h"
#include "logger/ring.h"

namespace norvan::logger {

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Fatal: return "FATAL";
  }
  return "INFO";
}

bool IsSensitiveKey(std::string_view key) {
  std::string lower(key);
  // std::tolower is undefined for negative values, which bytes above 0x7F become where char is
  // signed; the cast avoids that.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view s : {"token", "secret", "password", "passwd", "privatekey", "certkey", "authtoken"}) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string Clip(std::string_view value, std::size_t max) {
  if (value.size() <= max) return std::string(value);
  // value is longer than max here, so value[keep] is in range. With max 256 and a two-byte
  // character at bytes 255 and 256 of a 300-byte value, keep drops to 255 and the marker says 45
  // more bytes. The marker comes on top of max.
  std::size_t keep = max;
  // Back off over continuation bytes so that the cut falls between characters.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80; ++i) --keep;
  return fmt::format("{}...[{} more bytes]", value.substr(0, keep), value.size() - keep);
}

std::string FormatLogTime(WallTime t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm = LocalTime(tt).tm;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// The level text a record prints: the severity decides, so anything at 12 or above is FATAL.
std::string_view levelText(int severity) {
  if (severity >= 12) return "FATAL";
  if (severity >= 8) return "ERROR";
  if (severity >= 4) return "WARN";
  if (severity >= 0) return "INFO";
  return "DEBUG";
}

std::string lowerLevel(std::string_view upper) {
  std::string s(upper);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One variable set to "json", in any letter case, is enough; another value in an earlier variable
// does not end the search.
bool jsonFromEnvironment() {
  for (const char* name : {"LOG_FORMAT", "CLIENT_LOG_FORMAT", "NORVAN_LOG_FORMAT"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "json") return true;
  }
  return false;
}

// RFC 3339 with milliseconds and the zone offset, as the JSON lines carry it.
std::string formatRFC3339Millis(WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = WallClock::to_time_t(secs);
  auto [tm, utcOffset] = LocalTime(tt);
  long off = utcOffset;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing: -12600 seconds gives 12600 / 3600 = 3 and 1800 / 60 =
    // 30, so "-03:30".
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
}

}  // namespace

// Formats one record and writes it; one handler per output, rebuilt by SetOutput.
class Handler {
 public:
  Handler(WriterPtr out, bool json) : out_(std::move(out)), json_(json) {}

  void Handle(int severity, WallTime time, std::string_view message, std::span<const Attr> attrs) {
    if (json_) {
      handleJSON(severity, time, message, attrs);
      return;
    }
    std::string text(message);
    for (const auto& a : attrs) {
      text += ' ';
      text += a.key;
      text += '=';
      // Redaction happens while the text is built, so the output and the ring both get the masked
      // value.
      text += IsSensitiveKey(a.key) ? std::string_view(kRedacted) : std::string_view(a.value);
    }
    std::string_view level = levelText(severity);
    std::string line = fmt::format("{}: {} {}\n", level, FormatLogTime(time), text);
    // Holding the lock over both the write and the push keeps this handler's entries in the ring
    // in the order of its written lines.
    std::lock_guard lock(mu_);
    (void)out_->Write(line);
    GlobalLogBuffer().Push(lowerLevel(level), text);
  }

 private:
  void handleJSON(int severity, WallTime time, std::string_view message, std::span<const Attr> attrs) {
    nlohmann::ordered_json j;
    j["time"] = formatRFC3339Millis(time);
    j["level"] = levelText(severity);
    j["msg"] = message;
    for (const auto& a : attrs) j[a.key] = IsSensitiveKey(a.key) ? std::string(kRedacted) : a.value;
    // Invalid UTF-8 is replaced instead of making dump throw, and line breaks inside values are
    // escaped, so one record stays one line.
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    (void)out_->Write(line);
  }

  std::mutex mu_;
  WriterPtr out_;
  bool json_;
};

Logger::Logger() : Logger(StdoutWriter(), jsonFromEnvironment()) {}

Logger::Logger(WriterPtr out, bool json)
    : isJSON_(json), handler_(std::make_shared<Handler>(std::move(out), json)) {}

Logger::~Logger() = default;

void Logger::SetOutput(WriterPtr out) {
  auto h = std::make_shared<Handler>(std::move(out), isJSON_);
  std::unique_lock lock(mu_);
  handler_ = std::move(h);
}

void Logger::Log(LogLevel level, std::string_view message, std::span<const Attr> attrs) {
  int severity = Severity(level);
  // Repeated here for callers that use Log directly. Relaxed order is enough, as the threshold
  // guards no other data.
  if (severity < threshold_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Handler> h;
  {
    std::shared_lock lock(mu_);
    // The copy keeps this handler alive until the call ends, even if SetOutput replaces it, and
    // lets the lock go before the write.
    h = handler_;
  }
  if (message.size() > kMaxMessageBytes) {
    h->Handle(severity, WallClock::now(), Clip(message, kMaxMessageBytes), attrs);
    return;
  }
  h->Handle(severity, WallClock::now(), message, attrs);
}

void Logger::Fatal(std::string_view msg) {
  Log(LogLevel::Fatal, msg);
  // _exit runs no exit handlers and need not flush stdio buffers, so buffered output could be lost
  // without this.
  std::fflush(nullptr);
  ::_exit(1);
}

Logger& Init(std::unique_ptr<Logger> logger) {
  // Initialised once, even with concurrent first calls, and never deleted, so static destructors
  // can still log. A logger passed to a later call is destroyed with the parameter.
  static Logger* installed = logger ? logger.release() : new Logger();
  return *installed;
}

}  // namespace norvan::logger
