// The few C-library facilities that differ between POSIX and Windows (MinGW), in one place so
// that the code using them stays free of platform conditions: local time with its UTC
// offset, system error texts, flags for files the process opens, and the socket headers.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>

#include <fcntl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace norvan {

// Broken-down local time of `t` and its offset from UTC in seconds (east positive).
struct LocalTm {
  std::tm tm{};
  long utcOffset = 0;
};
LocalTm LocalTime(std::time_t t);

// The C library's text for an errno value.
std::string SystemErrorText(int errnum);

// The C library's description of a signal ("Hangup"), or "signal <n>".
std::string SignalDescription(int sig);

// Fills `buf` from the operating system's cryptographic random source.
void RandomBytes(void* buf, std::size_t len);

// Gives `to` the access and modification times of `from`.
bool CopyFileTimes(const std::string& from, const std::string& to);

// Flags for open(2) on files the process writes itself: not inherited by child processes,
// and on Windows in binary mode (text mode would turn every "\n" into "\r\n").
#ifdef _WIN32
inline constexpr int kOpenPrivate = O_NOINHERIT | O_BINARY;
#else
inline constexpr int kOpenPrivate = O_CLOEXEC;
#endif

// For files that a root process opens by name in a directory others might write to (log
// files): a symbolic link in the file's place makes the open fail instead of leading the
// write elsewhere. The Windows C runtime has no such flag; there only administrators may
// create symbolic links.
#ifdef _WIN32
inline constexpr int kOpenNoFollow = 0;
#else
inline constexpr int kOpenNoFollow = O_NOFOLLOW;
#endif

}  // namespace norvan
