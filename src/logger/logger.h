// The process-wide logger. Five levels on a severity scale (DEBUG -4, INFO 0, WARN 4,
// ERROR 8, FATAL 12); a call below the threshold returns before formatting anything. Lines
// are text ("INFO: 2024/03/09 07:05:01 message") or JSON, chosen once from LOG_FORMAT,
// CLIENT_LOG_FORMAT or NORVAN_LOG_FORMAT. Text lines also go into the recent-log ring.
// Attributes whose names suggest a secret are written as ***REDACTED***.
//
// Messages use {fmt} placeholders; a call without arguments writes its text as it stands.
// No line is longer than kMaxMessageBytes of message, and values that callers of the local
// API choose go through Clip, so that nobody can fill memory or disk through the log.
//
// Threads: any. The threshold is atomic; SetOutput swaps the handler under the logger's
// write lock, and each handler serialises its own writes.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "logger/writer.h"

namespace norvan::logger {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// -4, 0, 4, 8, 12.
constexpr int Severity(LogLevel l) { return (static_cast<int>(l) - 1) * 4; }
// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view LevelName(LogLevel l);

struct Attr {
  std::string key;
  std::string value;
};

// A message longer than this is cut (with a marker) before it is written anywhere.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// What Clip keeps of a value by default: enough to recognise it.
inline constexpr std::size_t kMaxLoggedValueBytes = 256;

// `value` as it stands when it fits in `max` bytes; else its first bytes (never half a
// UTF-8 sequence) followed by "...[N more bytes]".
std::string Clip(std::string_view value, std::size_t max = kMaxLoggedValueBytes);

// True for attribute names that hold secrets (token, secret, password, ...).
bool IsSensitiveKey(std::string_view key);
inline constexpr std::string_view kRedacted = "***REDACTED***";

class Handler;

class Logger {
 public:
  // Threshold DEBUG, standard output, format from the environment.
  Logger();
  Logger(WriterPtr out, bool json);
  ~Logger();

  void SetLevel(LogLevel level) { threshold_.store(Severity(level), std::memory_order_relaxed); }
  bool Enabled(LogLevel level) const {
    return Severity(level) >= threshold_.load(std::memory_order_relaxed);
  }
  bool IsJSON() const { return isJSON_; }
  void SetOutput(WriterPtr out);

  // Writes an already formatted message with attributes (no formatting, no threshold cost
  // beyond the check).
  void Log(LogLevel level, std::string_view message, std::span<const Attr> attrs = {});

  template <class... Args>
  void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  void Debug(std::string_view msg) { if (Enabled(LogLevel::Debug)) Log(LogLevel::Debug, msg); }
  void Info(std::string_view msg) { if (Enabled(LogLevel::Info)) Log(LogLevel::Info, msg); }
  void Warn(std::string_view msg) { if (Enabled(LogLevel::Warn)) Log(LogLevel::Warn, msg); }
  void Error(std::string_view msg) { if (Enabled(LogLevel::Error)) Log(LogLevel::Error, msg); }
  [[noreturn]] void Fatal(std::string_view msg);

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... a) { Logf(LogLevel::Debug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... a) { Logf(LogLevel::Info, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... a) { Logf(LogLevel::Warn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... a) { Logf(LogLevel::Error, f, std::forward<Args>(a)...); }
  template <class... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... a) {
    Fatal(std::string_view(fmt::format(f, std::forward<Args>(a)...)));
  }

 private:
  std::atomic<int> threshold_{Severity(LogLevel::Debug)};
  bool isJSON_ = false;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger: Init installs `logger` on the first call only (a new default
// logger when none is given) and every call returns the installed one.
Logger& Init(std::unique_ptr<Logger> logger = nullptr);
inline Logger& Get() { return Init(); }

inline void SetOutput(WriterPtr out) { Get().SetOutput(std::move(out)); }
inline void SetLevel(LogLevel level) { Get().SetLevel(level); }

inline void Debug(std::string_view msg) { Get().Debug(msg); }
inline void Info(std::string_view msg) { Get().Info(msg); }
inline void Warn(std::string_view msg) { Get().Warn(msg); }
inline void Error(std::string_view msg) { Get().Error(msg); }
[[noreturn]] inline void Fatal(std::string_view msg) { Get().Fatal(msg); }

template <class... Args>
void Debug(fmt::format_string<Args...> f, Args&&... a) { Get().Logf(LogLevel::Debug, f, std::forward<Args>(a)...); }
template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... a) { Get().Logf(LogLevel::Info, f, std::forward<Args>(a)...); }
template <class... Args>
void Warn(fmt::format_string<Args...> f, Args&&... a) { Get().Logf(LogLevel::Warn, f, std::forward<Args>(a)...); }
template <class... Args>
void Error(fmt::format_string<Args...> f, Args&&... a) { Get().Logf(LogLevel::Error, f, std::forward<Args>(a)...); }
template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... a) { Get().Fatal(f, std::forward<Args>(a)...); }

// The WireGuard engine's log adapter: Verbosef logs at DEBUG and Errorf at ERROR, both with
// the prefix in front; Verbosef drops keepalive chatter before formatting it.
class WireGuardLogger {
 public:
  explicit WireGuardLogger(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  template <class... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... a) const {
    fmt::string_view fv = f;
    std::string_view text(fv.data(), fv.size());
    if (text.find("Sending keepalive packet") != std::string_view::npos) return;
    if (!Get().Enabled(LogLevel::Debug)) return;
    Get().Log(LogLevel::Debug, prefix_ + fmt::format(f, std::forward<Args>(a)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const {
    if (!Get().Enabled(LogLevel::Error)) return;
    Get().Log(LogLevel::Error, prefix_ + fmt::format(f, std::forward<Args>(a)...));
  }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

inline WireGuardLogger GetWireGuardLogger(std::string prefix) { return WireGuardLogger(std::move(prefix)); }

// Text form of a local time as the text lines print it: 2024/03/09 07:05:01.
std::string FormatLogTime(WallTime t);

}  // namespace norvan::logger
