// Windows backend of UDPConn: a Winsock datagram socket made non-blocking by WSAEventSelect,
// whose readability signals an event. A reader takes what is queued with recvfrom and, when
// nothing is, waits in WaitForMultipleObjects on that event together with the close event
// and its own interrupt, so Close and ReadInterrupt end a wait at once.
//
// Winsock has neither recvmmsg nor segmentation offload here: a batch is a run of recvfrom
// calls while datagrams are queued, and sends go one sendto each. Receive coalescing is not
// offered, so a ReadState never holds anything on this platform.
//
// Threads: any number of readers and writers; users_ counts the calls in flight and Close
// waits for them (after waking them) before closesocket, so no call ever uses a closed (or
// reused) socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "base/socket.h"
#include "base/udp_conn.h"
#include "base/win32.h"

namespace norvan {
namespace {

// Large socket buffers keep bursts from being dropped while the engine is busy.
constexpr int kSocketBufferSize = 7 << 20;

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

Error socketError(std::string_view op, int code) { return win::ErrorFor(op, static_cast<DWORD>(code)); }

AddrPort addrPortOf(const sockaddr_storage& ss) {
  auto [ip, port] = IPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  return AddrPort{ip, port};
}

// Without these, an ICMP port-unreachable for an earlier send makes the next recvfrom fail
// with WSAECONNRESET (or WSAENETRESET for TTL expiry): a peer that went away would end the
// reader. A UDP reader must see only datagrams.
void ignoreIcmpResets(SOCKET s) {
  for (DWORD code : {static_cast<DWORD>(SIO_UDP_CONNRESET), static_cast<DWORD>(SIO_UDP_NETRESET)}) {
    BOOL off = FALSE;
    DWORD bytes = 0;
    WSAIoctl(s, code, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  }
}

}  // namespace

struct ReadInterrupt::Native {
  HANDLE event;  // manual-reset, never reset once set; null when none could be made
};

struct UDPConn::Native {
  SOCKET sock;         // INVALID_SOCKET once closed
  WSAEVENT readEvent;  // signalled when the socket turns readable
};

ReadInterrupt::ReadInterrupt() : native_(new Native{CreateEventW(nullptr, TRUE, FALSE, nullptr)}) {}

ReadInterrupt::~ReadInterrupt() {
  if (native_->event != nullptr) CloseHandle(native_->event);
}

void ReadInterrupt::Fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  // Never reset: every later wait returns at once.
  if (native_->event != nullptr) SetEvent(native_->event);
}

ReadState::ReadState() : arena_(kBuffers * kBufferSize) {}

UDPConn::UDPConn(std::unique_ptr<Native> native, bool v6, AddrPort local)
    : native_(std::move(native)), v6_(v6), local_(local) {}

UDPConn::~UDPConn() {
  (void)Close();
  WSACloseEvent(native_->readEvent);
}

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const AddrPort& local) {
  if (auto st = InitSockets(); !st) return Fail(st.error());
  bool v6 = local.addr.Is6();
  SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(socketError("socket", WSAGetLastError()));
  if (v6) {
    DWORD off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = kSocketBufferSize;
    setsockopt(s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&size), sizeof size);
  }
  // Another process must not be able to take over the port (Windows lets SO_REUSEADDR
  // sockets bind on top of ours otherwise).
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  ignoreIcmpResets(s);

  IPAddr addr = local.addr.IsValid() ? local.addr : IPAddr::V4(0, 0, 0, 0);
  sockaddr_storage ss{};
  int len = static_cast<int>(addr.ToSockaddr(local.port, &ss));
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    Error cause = socketError("bind", err);
    return Fail(Error(fmt::format("listen udp {}: {}", AddrPort{addr, local.port}.ToString(), cause.message()), cause));
  }
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT || WSAEventSelect(s, ev, FD_READ) != 0) {
    int err = WSAGetLastError();
    if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
    closesocket(s);
    return Fail(socketError("WSAEventSelect", err));
  }
  sockaddr_storage bound{};
  int boundLen = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  return std::unique_ptr<UDPConn>(new UDPConn(std::unique_ptr<Native>(new Native{s, ev}), v6, addrPortOf(bound)));
}

bool UDPConn::EnableReceiveCoalescing() { return false; }


Status UDPConn::waitReadable(const ReadInterrupt* interrupt) {
  if (closed_.load()) return Fail(ErrClosed());
  if (interrupt && interrupt->Fired()) return Fail(Error("read interrupted", ErrorKind::Canceled));
  HANDLE handles[3] = {native_->readEvent, closing_.native_->event, nullptr};
  DWORD count = 2;
  if (interrupt != nullptr && interrupt->native_->event != nullptr) handles[count++] = interrupt->native_->event;
  DWORD rc = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (rc == WAIT_FAILED) return Fail(win::LastError("wait"));
  if (closed_.load()) return Fail(ErrClosed());
  if (interrupt && interrupt->Fired()) return Fail(Error("read interrupted", ErrorKind::Canceled));
  return {};
}

Result<int> UDPConn::ReadBatch(std::span<Message> msgs, const ReadInterrupt* interrupt, ReadState* /*state*/) {
  if (msgs.empty()) return 0;
  if (!acquire()) return Fail(ErrClosed());
  const SOCKET s = native_->sock;
  // One datagram into msgs[i]: 1 when read, 0 when none is queued, or the error.
  auto readOne = [&](std::size_t i) -> Result<int> {
    for (;;) {
      sockaddr_storage from{};
      int fromLen = sizeof from;
      auto& buf = msgs[i].buf;
      int n = recvfrom(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
      int err = n < 0 ? WSAGetLastError() : 0;
      // A datagram longer than the buffer is truncated to it, as on the other platforms.
      if (n >= 0 || err == WSAEMSGSIZE) {
        msgs[i].size = n >= 0 ? n : static_cast<int>(buf.size());
        msgs[i].from = addrPortOf(from);
        return 1;
      }
      if (err == WSAEWOULDBLOCK) return 0;
      // Resets from ICMP errors are switched off, but older stacks may still report one.
      if (err == WSAECONNRESET || err == WSAENETRESET || err == WSAEINTR) continue;
      return Fail(closed_.load() ? ErrClosed() : socketError("read udp", err));
    }
  };

  Result<int> result = 0;
  for (;;) {
    auto first = readOne(0);
    if (first && *first == 0) {
      // Nothing queued: clear the event, then look once more, so a datagram that arrived
      // in between (whose signal the reset may have taken) is not waited past.
      WSAResetEvent(native_->readEvent);
      first = readOne(0);
    }
    if (!first) {
      result = Fail(first.error());
      break;
    }
    if (*first == 1) {
      int count = 1;
      for (std::size_t i = 1; i < msgs.size(); ++i) {
        auto more = readOne(i);
        if (!more || *more == 0) break;  // a later error shows on the next call
        ++count;
      }
      result = count;
      break;
    }
    if (auto st = waitReadable(interrupt); !st) {
      result = Fail(st.error());
      break;
    }
  }
  release();
  return result;
}

Status UDPConn::WriteBatchTo(std::span<const std::span<const uint8_t>> bufs, const AddrPort& to) {
  if (bufs.empty()) return {};
  auto dst = sendAddress(to);
  if (!dst) return Fail(dst.error());
  sockaddr_storage ss{};
  int len = static_cast<int>(dst->ToSockaddr(to.port, &ss));
  if (!acquire()) return Fail(ErrClosed());
  const SOCKET s = native_->sock;
  Status result;
  for (const auto& buf : bufs) {
    int err = 0;
    for (;;) {
      int n = sendto(s, reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), 0,
                     reinterpret_cast<const sockaddr*>(&ss), len);
      err = n < 0 ? WSAGetLastError() : 0;
      if (err != WSAEWOULDBLOCK || closed_.load()) break;
      // The send buffer is full (the socket is non-blocking for the readers' sake): wait
      // for room rather than drop a datagram the caller would be told went out.
      fd_set w;
      FD_ZERO(&w);
      FD_SET(s, &w);
      timeval tv{0, 100000};
      select(0, nullptr, &w, nullptr, &tv);
    }
    if (err != 0) {
      result = Fail(closed_.load() ? ErrClosed() : socketError(fmt::format("write udp {}", to.ToString()), err));
      break;
    }
  }
  release();
  return result;
}

Status UDPConn::Close() {
  if (closed_.exchange(true)) return Fail(ErrClosed());
  closing_.Fire();
  // The woken calls leave within moments.
  waitUntilUnused();
  SOCKET s = native_->sock;
  native_->sock = INVALID_SOCKET;
  if (s != INVALID_SOCKET && closesocket(s) != 0) return Fail(socketError("close", WSAGetLastError()));
  return {};
}

}  // namespace norvan
