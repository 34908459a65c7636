/*
 * Implements the shared socket interface over Winsock, whose calls report errors through
 * WSAGetLastError instead of errno. InitSockets has to succeed before the other socket calls can
 * work.
 */
#include "base/socket.h"
#include "base/socket_poll.h"

#include "base/win32.h"

namespace norvan {

Status InitSockets() {
  // Concurrent first callers wait for this single initialization. Its result is kept, so a failed
  // start is reported again by later calls, not retried. WSAStartup returns its error code
  // directly, hence no LastSocketError here.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return Fail(win::ErrorFor("WSAStartup", static_cast<DWORD>(rc)));
  return {};
}

int LastSocketError() { return WSAGetLastError(); }

bool IsRetryableSocketError(int err) { return err == WSAEINTR || err == WSAEWOULDBLOCK; }

Error SocketErrorText(std::string_view op, int err) { return win::ErrorFor(op, static_cast<DWORD>(err)); }

std::string AddrInfoErrorText(int rc) { return gai_strerrorA(rc); }

int PollReadable(NativeSocket s, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  int rc = WSAPoll(&p, 1, timeoutMs);
  return rc == SOCKET_ERROR ? -1 : rc;
}

int PollReadableAny(std::span<const NativeSocket> sockets, std::vector<bool>& ready, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = sockets[i];
    fds[i].events = POLLRDNORM;
  }
  int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  ready.assign(sockets.size(), false);
  if (rc == SOCKET_ERROR) return -1;
  // Errors and hang-ups set revents without being asked for, so those sockets are marked too.
  for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
  return rc;
}

bool SetNonBlocking(NativeSocket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

void CloseSocket(NativeSocket s) { ::closesocket(s); }

}  // namespace norvan
