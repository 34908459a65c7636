/*
 * Implements the shared socket interface over errno, poll and fcntl. A failed call leaves its code
 * in errno, so LastSocketError must be read before another call overwrites it.
 */
#include "base/socket.h"
#include "base/socket_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace norvan {

Status InitSockets() { return {}; }

int LastSocketError() { return errno; }

bool IsRetryableSocketError(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

Error SocketErrorText(std::string_view op, int err) { return ErrnoError(op, err); }

std::string AddrInfoErrorText(int rc) { return gai_strerror(rc); }

// A signal also yields -1, with EINTR, which IsRetryableSocketError accepts. Hang-ups and socket
// errors count as 1, since poll reports them unasked.
int PollReadable(NativeSocket s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  int rc = ::poll(&p, 1, timeoutMs);
  return rc < 0 ? -1 : rc;
}

int PollReadableAny(std::span<const NativeSocket> sockets, std::vector<bool>& ready, int timeoutMs) {
  std::vector<pollfd> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) fds[i] = pollfd{sockets[i], POLLIN, 0};
  int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  // Comes before the early return so that flags from a previous call do not survive a time-out or
  // an error.
  ready.assign(sockets.size(), false);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
  return rc;
}

bool SetNonBlocking(NativeSocket s) {
  int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void CloseSocket(NativeSocket s) { ::close(s); }

}  // namespace norvan
