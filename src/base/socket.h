// The BSD socket calls that POSIX and Winsock share, with the differences that matter to
// callers in one place: the socket type and its owner, the error code of the last call and its
// text, readiness polling, flags one side lacks, and Winsock's start-up. Code that needs more
// than this (batched I/O, offloads) lives in a platform backend instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/os.h"

namespace norvan {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kInvalidSocket = INVALID_SOCKET;
inline constexpr int kSockCloexec = 0;  // Winsock handles are not inherited by default
inline constexpr int kMsgNoSignal = 0;  // Winsock raises no signal on a closed peer
inline constexpr int kMsgDontWait = 0;  // callers poll for readiness first
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
inline constexpr int kSockCloexec = SOCK_CLOEXEC;
inline constexpr int kMsgNoSignal = MSG_NOSIGNAL;
inline constexpr int kMsgDontWait = MSG_DONTWAIT;
#endif

// Starts Winsock once per process (nothing to do on POSIX); safe to call from any thread.
Status InitSockets();

// The error code of the calling thread's last failed socket call (errno or WSAGetLastError).
int LastSocketError();
// True for the codes that mean "try again" (EINTR, EAGAIN, WSAEINTR, WSAEWOULDBLOCK).
bool IsRetryableSocketError(int err);
// "op: text" for a socket error code.
Error SocketErrorText(std::string_view op, int err);

// The resolver's text for a getaddrinfo result code.
std::string AddrInfoErrorText(int rc);

// Waits up to `timeoutMs` for `s` to become readable: 1 readable, 0 time-out, -1 error.
int PollReadable(NativeSocket s, int timeoutMs);

// Puts `s` into non-blocking mode (O_NONBLOCK, FIONBIO).
bool SetNonBlocking(NativeSocket s);

void CloseSocket(NativeSocket s);

// Owns a socket; closes it when the owner goes away.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(NativeSocket s) : s_(s) {}
  UniqueSocket(UniqueSocket&& o) noexcept : s_(std::exchange(o.s_, kInvalidSocket)) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    if (this != &o) reset(std::exchange(o.s_, kInvalidSocket));
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  NativeSocket get() const { return s_; }
  explicit operator bool() const { return s_ != kInvalidSocket; }
  void reset(NativeSocket s = kInvalidSocket) {
    if (s_ != kInvalidSocket) CloseSocket(s_);
    s_ = s;
  }

 private:
  NativeSocket s_ = kInvalidSocket;
};

}  // namespace norvan
