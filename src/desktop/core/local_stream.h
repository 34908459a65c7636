// A byte stream to the daemon's local endpoint (a Unix-domain socket on Linux, a named pipe
// on Windows) whose every operation gives up at a deadline, so that a daemon that accepts and
// then stalls cannot hold a caller beyond its time-out. One stream per request: the daemon
// link never keeps connections.
//
// Threads: a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::desktop {

class LocalStream {
 public:
  // Connects to the endpoint at `path` (what platform::LocalSocketPath gives). Errors read
  // "dial unix <path>: connect: <reason>" ("dial pipe <path>: <reason>" on Windows); a
  // deadline that passes gives kind Timeout.
  static Result<LocalStream> Dial(const std::string& path, MonoTime deadline);

  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();

  Status WriteAll(std::string_view data, MonoTime deadline);
  // Reads what is there, at most `buf.size()` bytes; 0 when the other end has closed.
  Result<std::size_t> Read(std::span<char> buf, MonoTime deadline);

  struct Impl;

 private:
  explicit LocalStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvan::desktop
