// The configuration socket of the cross-platform configuration protocol, so that the
// standard `wg` tool can show and set the engine: on Linux the Unix socket
// /var/run/wireguard/<interface>.sock, mode 0600; on Windows the named pipe
// \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<interface>, open to LocalSystem and
// Administrators only (uapi_windows.cpp). A connection carries any number of
// requests, each "get=1\n\n" (answered with the get text) or "set=1\n" followed by
// key=value lines and a blank line; every answer ends with "errno=N\n\n".
//
// Threads: Server runs one accept thread and one thread per connection, all joined by
// Close. Lock: Server::mu_ guards the connection list.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"
#include "wireguard/ipc.h"

namespace norvan::wg::uapi {

// Where the configuration endpoints live and what a connection is differ by platform, and
// callers name both: a Unix socket directory and a descriptor, or a pipe namespace and a
// pipe handle.
#ifdef _WIN32
inline constexpr std::string_view kSocketDirectory = R"(\\.\pipe\ProtectedPrefix\Administrators\WireGuard)";
// A connected pipe instance (HANDLE).
using ConnHandle = void*;
#else
inline constexpr std::string_view kSocketDirectory = "/var/run/wireguard";
// A connected descriptor.
using ConnHandle = int;
#endif

// "/var/run/wireguard/<name>.sock", or an error for a name that is not a plain interface
// name (it becomes part of a path).
Result<std::string> SocketPath(std::string_view interfaceName, std::string_view directory = kSocketDirectory);

class Listener {
 public:
  // Listens on the interface's socket. A stale socket file left by a dead process is
  // replaced; one that a live process still answers on is an error.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view interfaceName,
                                                  std::string_view directory = kSocketDirectory);
  // Takes over an inherited listening descriptor (its socket file is left alone on close).
  static Result<std::unique_ptr<Listener>> FromFD(int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A connected descriptor; an error of kind Closed once the listener is closed.
  Result<ConnHandle> Accept();
  // Stops accepting and removes the socket file.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  // The backend's listening objects (uapi_<os>.cpp): the socket and a wake-up eventfd on
  // Linux; the pipe instance waiting for the next client, the close event and the pipe's
  // security descriptor on Windows.
  struct Native;
  Listener(std::unique_ptr<Native> native, std::string path);
  const std::unique_ptr<Native> native_;
  std::string path_;  // empty for an inherited descriptor
  std::mutex mu_;
  bool closed_ = false;
};

// The engine's configuration listener for an interface: an inherited listening descriptor
// when one is given (fd >= 0), else the interface's socket file.
inline Result<std::unique_ptr<Listener>> UapiListen(std::string_view interfaceName, int fd = -1) {
  return fd >= 0 ? Listener::FromFD(fd) : Listener::Listen(interfaceName);
}

// Serves requests on one connection until the peer closes it (or `stop` is set and the
// descriptor shut down). Closes the descriptor.
void ServeConnection(IpcDevice& device, ConnHandle fd);

class Server {
 public:
  Server(IpcDevice& device, std::unique_ptr<Listener> listener, logger::WireGuardLogger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  void Close();

 private:
  void acceptLoop();
  IpcDevice& device_;
  std::unique_ptr<Listener> listener_;
  logger::WireGuardLogger log_;
  std::mutex mu_;
  bool closed_ = false;
  struct Connection {
    ConnHandle fd;  // kept open until its thread is joined, so Close never shuts a reused number
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  std::vector<Connection> connections_;
  std::thread acceptor_;
  // What the backend needs to end every connection at Close (uapi_<os>.cpp): a stop event
  // on Windows; nothing on Linux, where shutting a descriptor down ends its reads (null).
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace norvan::wg::uapi
