// A UDP socket for the daemon's packet paths: batched receive (several datagrams per call
// when they are queued) and send, and a Close that wakes every blocked reader at once, so a
// task blocked on the socket ends without a datagram having to arrive. A ReadInterrupt lets
// a caller end its own blocked reads without closing the socket for everyone else.
//
// Offloads, where the kernel has them: a run of equal-sized datagrams to one destination
// leaves as one segmented send (UDP_SEGMENT), and with receive coalescing enabled (UDP_GRO)
// back-to-back datagrams of a flow arrive as one, which ReadBatch splits again; the
// segments a call cannot hand out wait in the caller's ReadState for its next call.
//
// Threads: any number of concurrent readers and writers. Close waits until the operations
// in flight have left the socket (they are woken first), then closes the descriptor; the
// port is therefore free to bind again as soon as Close returns.
// Backends: udp_conn_linux.cpp (recvmmsg/sendmmsg, poll, eventfd), udp_conn_windows.cpp
// (Winsock, events waited for with WaitForMultipleObjects).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace norvan {

// A one-shot wake-up for blocked reads: once fired it stays fired.
class ReadInterrupt {
 public:
  ReadInterrupt();
  ~ReadInterrupt();
  ReadInterrupt(const ReadInterrupt&) = delete;
  ReadInterrupt& operator=(const ReadInterrupt&) = delete;

  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  friend class UDPConn;
  // The backend's wake-up object: an eventfd on Linux, a manual-reset event on Windows
  // (udp_conn_<os>.cpp). Once fired it stays signalled.
  struct Native;
  std::unique_ptr<Native> native_;
  std::atomic<bool> fired_{false};
};

class UDPConn;

// A reader's buffers for coalesced receives and the segments not yet handed out. One per
// reading task; it may move from one socket to its replacement.
class ReadState {
 public:
  ReadState();

 private:
  friend class UDPConn;
  struct Pending {
    std::size_t buffer;   // index into the arena
    std::size_t length;   // bytes received
    std::size_t segment;  // size of each datagram in it (the last may be shorter)
    std::size_t offset;   // next byte to hand out
    AddrPort from;
  };
  static constexpr std::size_t kBuffers = 8;
  static constexpr std::size_t kBufferSize = 1 << 16;
  std::vector<uint8_t> arena_;
  Pending pending_[kBuffers];
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

class UDPConn {
 public:
  // One received datagram: the caller's buffer, the datagram's length and its sender.
  struct Message {
    std::span<uint8_t> buf;
    int size = 0;
    AddrPort from;
  };

  // Opens a socket bound to `local` (an unspecified address listens on all; port 0 picks a
  // free port). An IPv6 unspecified address gives a dual-stack socket.
  static Result<std::unique_ptr<UDPConn>> Listen(const AddrPort& local);
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Blocks until at least one datagram is there, then fills up to msgs.size() of them;
  // returns how many. A datagram longer than its buffer is truncated to it. Errors: kind
  // Closed once the socket is closed; kind Canceled when `interrupt` fired. Once receive
  // coalescing is on, every call must pass the reader's `state`.
  Result<int> ReadBatch(std::span<Message> msgs, const ReadInterrupt* interrupt = nullptr,
                        ReadState* state = nullptr);
  // Turns on receive coalescing when the kernel offers it; true when it is on.
  bool EnableReceiveCoalescing();
  // Sends one datagram.
  Result<int> WriteTo(std::span<const uint8_t> data, const AddrPort& to);
  // Sends each buffer as one datagram to `to`, in order; stops at the first failure and
  // returns it, so later buffers are not sent.
  Status WriteBatchTo(std::span<const std::span<const uint8_t>> bufs, const AddrPort& to);

  AddrPort LocalAddr() const { return local_; }
  uint16_t LocalPort() const { return local_.port; }
  // Wakes blocked readers, waits for operations in flight, closes the descriptor. Later
  // operations fail with the closed-connection error; a second Close does too.
  Status Close();
  bool IsClosed() const { return closed_.load(); }

 private:
  // The backend's socket and what it waits on (udp_conn_<os>.cpp).
  struct Native;
  UDPConn(std::unique_ptr<Native> native, bool v6, AddrPort local);
  // Counts an operation in flight; false once closed.
  // The address a datagram to `to` is sent to on this socket's family.
  Result<IPAddr> sendAddress(const AddrPort& to) const;
  bool acquire();
  // Returns once no call holds the socket any more (Close, after waking them).
  void waitUntilUnused();
  void release();
  // Waits (in poll) until the socket is readable; an error when closed or interrupted.
  Status waitReadable(const ReadInterrupt* interrupt);
  Result<int> readCoalesced(std::span<Message> msgs, const ReadInterrupt* interrupt, ReadState& state);

  const std::unique_ptr<Native> native_;
  const bool v6_;
  const AddrPort local_;
  ReadInterrupt closing_;
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};
  std::atomic<bool> gro_{false};
  std::atomic<bool> gso_{true};  // cleared when the path refuses segmented sends
};

}  // namespace norvan
