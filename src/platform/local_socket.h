// Local stream sockets through which programs on this machine reach the daemon (the local
// control API; later the desktop link). On Linux they are Unix-domain sockets in the file
// system; the Windows build puts named pipes behind the same names: LocalSocketPath gives
// "\\.\pipe\<name>" (a name beginning with "\" stays as it is), DialLocal opens the pipe
// (waiting up to 2 s while every instance is busy) and returns a C runtime descriptor over
// it, and the listening side is the local API's pipe listener, not LocalSocketListener.
//
// Threads: any; no shared state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace norvan::platform {

// Where the endpoint `name` lives: a name containing "/" is already a path; any other name
// (a Windows pipe prefix "\\.\pipe\" dropped) becomes "/var/run/<name>.sock".
std::string LocalSocketPath(std::string_view name);

// A listening Unix-domain stream socket that every local user may connect to (mode 0666).
// The socket file is removed again when the listener is destroyed, unless another process
// has replaced it meanwhile.
class LocalSocketListener {
 public:
  // Binds `path`. A socket file that nobody serves any more (left by a process that died)
  // is replaced; a socket that a live process serves, or any other kind of file, is not,
  // and the call fails with "listen unix <path>: bind: address already in use".
  static Result<LocalSocketListener> Listen(const std::string& path, int backlog = 128);

  LocalSocketListener(LocalSocketListener&& other) noexcept;
  LocalSocketListener& operator=(LocalSocketListener&& other) noexcept;
  ~LocalSocketListener() { RemoveFile(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Hands the listening socket to an event loop; the file stays owned by this object.
  UniqueFd TakeFd() { return std::move(fd_); }
  // Unlinks the socket file if it is still the one this listener created.
  void RemoveFile();

 private:
  LocalSocketListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool owned_ = true;
};

// Removes the socket file at `path` when no process serves it any more (one left by a
// process that died); true when it did. Anything else at the path is left alone. Named pipes
// go with the process that served them, so on Windows there is never one to remove.
bool RemoveStaleLocalSocket(const std::string& path);

// A connected stream socket to the listener at `path`; fails with
// "dial unix <path>: connect: <reason>" ("dial pipe <path>: <reason>" on Windows).
Result<UniqueFd> DialLocal(const std::string& path);

}  // namespace norvan::platform
