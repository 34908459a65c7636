// Internals of the device shared by its source files: device.cpp (lifecycle, peers),
// send.cpp (tunnel to network), receive.cpp (network to tunnel), control.cpp (handshakes
// and timers), ipc.cpp (the configuration text).
//
// Lock order: configMu_ > peersMu_ > Peer::mu > routesMu_ > identityMu_ > IndexTable (leaf),
// controlMu_ (leaf). Locks are never held while sending, writing to the tunnel or waiting
// for a thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/pages.h"
#include "base/rate_limiter.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/device/device.h"
#include "wireguard/device/index_table.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/worker_pool.h"
#include "wireguard/noise/cookie.h"

namespace norvan::wg::device {

// Packets from the tunnel are read behind room for the transport header, so they are
// encrypted in place.
inline constexpr int kHeadroom = static_cast<int>(noise::kTransportHeaderSize);
inline constexpr std::size_t kOutBufferSize = kHeadroom + noise::kMaxMessageSize + noise::kPaddingMultiple + 16;
inline constexpr std::size_t kInBufferSize = 65536;
inline constexpr int kMaxBatch = 128;
inline constexpr std::size_t kMaxStagedPackets = 128;
inline constexpr std::size_t kHandshakeQueueSize = 1024;
inline constexpr std::size_t kUnderLoadQueueLength = kHandshakeQueueSize / 8;
// Packets per crypto chunk handed to a helper.
inline constexpr std::size_t kCryptoGrain = 16;

// How long a packet path goes without a batch before its buffers' pages go back.
inline constexpr Duration kIdleTrimAfter = std::chrono::seconds(15);

// The packet buffers of one batch in a single allocation of pages that is never written up
// front: a batch of 64 KiB buffers is 8 MiB of address space, of which only the pages that
// packets actually reach become resident (an idle tunnel or one carrying small packets stays
// small). A burst of traffic leaves its pages resident; the first batch after a quiet spell
// gives them back.
//
// Threads: the one thread that owns the batch path.
class BatchBuffers {
 public:
  BatchBuffers(std::size_t count, std::size_t bufferSize)
      : count_(count), bufferSize_(bufferSize), memory_(count * bufferSize) {}
  std::span<uint8_t> operator[](std::size_t i) { return {memory_.data() + i * bufferSize_, bufferSize_}; }
  std::size_t size() const { return count_; }

  // Called after each batch once no buffer holds a packet any more, with the time the batch
  // arrived. When that batch came after kIdleTrimAfter without one, all pages go back to the
  // system: the owner has finished with every buffer, and the next read refills the pages it
  // needs. Returns whether it trimmed. Costs a comparison otherwise, and trims nothing while
  // traffic flows.
  bool BatchDone(MonoTime arrived) {
    const bool trim = lastBatch_ && arrived - *lastBatch_ >= kIdleTrimAfter;
    lastBatch_ = arrived;
    if (trim) memory_.Discard();
    return trim;
  }

 private:
  std::size_t count_;
  std::size_t bufferSize_;
  PageBuffer memory_;
  std::optional<MonoTime> lastBatch_;
};

// One receiver's buffers and scratch space, reused batch after batch.
struct InboundBatch {
  explicit InboundBatch(int size);
  struct Elem {
    int index;
    std::shared_ptr<Peer> peer;
    noise::KeypairPtr keypair;
    uint64_t counter;
    long plain = -1;  // payload length after decryption; -1: not authentic
    bool deliver = false;
  };
  BatchBuffers storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<int> sizes;
  std::vector<conn::Endpoint> eps;
  std::vector<Elem> elems;
  std::vector<int> handshakes;
  std::vector<std::span<uint8_t>> toTun;
};

// The tunnel reader's buffers and one batch's state, reused batch after batch.
struct OutboundBatch {
  explicit OutboundBatch(int size);
  // One peer's share of a batch.
  struct Group {
    Peer* raw = nullptr;
    std::shared_ptr<Peer> peer;
    std::vector<int> packets;
    noise::KeypairPtr keypair;
    uint64_t firstCounter = 0;
    conn::Endpoint endpoint;
    bool send = false;
  };
  struct SealJob {
    int packet;
    noise::Keypair* keypair;
    uint64_t counter;
  };
  uint8_t* packet(int i) { return storage[static_cast<std::size_t>(i)].data() + kHeadroom; }
  std::size_t size(int i) const { return static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)]); }

  BatchBuffers storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<int> sizes;
  std::vector<std::size_t> sealed;  // sealed message lengths; 0: not sealed
  std::vector<Group> groups;        // [0, groupCount) are this batch's
  std::size_t groupCount = 0;
  std::vector<SealJob> jobs;
  std::vector<std::span<const uint8_t>> out;
};

// Where a device is in its life; Device::Impl::state_ lists the legal transitions.
enum class DeviceState : uint8_t { Down, Up, Closing, Closed };

class Device::Impl {
 public:
  Impl(tun::Device& tun, conn::Bind& bind, logger::WireGuardLogger log, DeviceOptions options);
  ~Impl();

  // ---- lifecycle and peers (device.cpp) ----
  void Start();
  Status Up();
  Status Down();
  void Close();
  void CloseAsync();
  // Closing or Closed.
  bool IsClosed() const { return state_.load() >= DeviceState::Closing; }
  void Wait();
  uint16_t ListenPort() const;
  Traffic TrafficCounters() const;

  Status upLocked();
  // Leaves Up (if it was) for `next`: Down, or Closing on the way to Closed.
  void downLocked(DeviceState next = DeviceState::Down);
  Status openBindLocked();
  void closeBindLocked();
  std::shared_ptr<Peer> lookupPeer(const crypto::Key& key) const;
  std::shared_ptr<Peer> newPeerLocked(const crypto::Key& key);
  void removePeerLocked(const std::shared_ptr<Peer>& peer);
  void removeAllPeersLocked();
  void startPeer(const std::shared_ptr<Peer>& peer);
  void stopPeer(Peer& peer);
  void setPrivateKeyLocked(const crypto::Secret32& key);
  std::optional<noise::StaticKeypair> identity() const;
  MonoTime Now() const { return clock_.Now(); }
  WallTime WallNow() const { return clock_.WallNow(); }
  bool isUp() const { return state_.load(std::memory_order_acquire) == DeviceState::Up; }

  // ---- tunnel to network (send.cpp) ----
  void routineReadFromTUN();
  // The phases of one batch read from the tunnel, in order.
  void routeByDestination(OutboundBatch& batch, int n);
  void reserveNonces(OutboundBatch& batch, MonoTime now);
  void sealBatch(OutboundBatch& batch);
  void sendSealed(OutboundBatch& batch, MonoTime now);
  void routineTUNEvents();
  // Sends what is staged for the peer (plus a keepalive when asked and nothing is staged),
  // or starts a handshake when no keypair may send.
  void sendStaged(const std::shared_ptr<Peer>& peer, bool keepalive);
  void stagePacketLocked(Peer& peer, const uint8_t* packet, std::size_t len);
  void sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry);
  Status sendBuffers(Peer& peer, const conn::Endpoint& ep, std::span<const std::span<const uint8_t>> bufs);

  // ---- network to tunnel (receive.cpp) ----
  void routineReceive(conn::ReceiveFunc fn);
  // Handles datagrams [0, n) of a batch: handshakes to the control thread, transport
  // messages decrypted and written to the tunnel.
  void processInbound(InboundBatch& batch, int n);

  // ---- handshakes and timers (control.cpp) ----
  void routineControl();
  void queueHandshake(std::span<const uint8_t> msg, const conn::Endpoint& ep);
  void requestInitiation(const std::shared_ptr<Peer>& peer);
  void requestFlush(const std::shared_ptr<Peer>& peer, bool keepalive);
  // A peer's timers may now fire sooner than the control thread planned.
  void timersChanged(std::optional<MonoTime> deadline);
  void handleHandshake(std::vector<uint8_t>& msg, const conn::Endpoint& ep);
  // handleHandshake's phases.
  void handleCookieReply(std::span<const uint8_t> msg, const conn::Endpoint& ep, MonoTime now);
  bool admitHandshake(std::span<const uint8_t> msg, const conn::Endpoint& ep, MonoTime now);
  void handleInitiation(std::span<const uint8_t> msg, const conn::Endpoint& ep, const noise::StaticKeypair& id,
                        MonoTime now);
  void handleResponse(std::span<const uint8_t> msg, const conn::Endpoint& ep, const noise::StaticKeypair& id,
                      MonoTime now);
  void pollTimers();
  void runTimerActions(const std::shared_ptr<Peer>& peer, const noise::TimerActions& a);
  bool underLoad(MonoTime now);

  // ---- configuration text (ipc.cpp) ----
  Status ipcSet(std::string_view text);
  Result<std::string> ipcGet();

  // Borrowed.
  tun::Device& tun_;
  conn::Bind& bind_;
  const logger::WireGuardLogger log_;
  const Clock& clock_;

  // Configuration and lifecycle. The legal transitions of state_:
  //   Down -> Up        Up() or the tunnel's up event, under configMu_: the bind opens,
  //                     the peers start
  //   Up -> Down        Down() or the tunnel's down event, under configMu_: the peers stop,
  //                     the bind closes
  //   Down, Up -> Closing  Close(), under configMu_ (an Up device goes down on the way): no
  //                     way back; Up and the configuration text are refused from here on
  //   Closing -> Closed Close() once every thread has ended, under closedMu_: Wait returns
  // The packet threads read it without a lock: the receivers stop on a failed read once the
  // device is no longer Up; the readers stop reporting errors once it is closing.
  std::mutex configMu_;
  std::atomic<DeviceState> state_{DeviceState::Down};
  std::mutex closeMu_;  // one Close at a time
  std::mutex closedMu_;
  std::condition_variable closedCv_;  // Closed reached
  bool closing_ = false;  // an asynchronous close is under way, or the destructor runs (under closedMu_)
  std::thread closer_;

  // Bind state (under configMu_).
  uint16_t listenPort_ = 0;
  std::atomic<uint16_t> actualPort_{0};
  uint32_t fwmark_ = 0;
  bool bindOpen_ = false;
  std::vector<std::thread> receivers_;

  // Our static identity.
  mutable std::shared_mutex identityMu_;
  std::optional<noise::StaticKeypair> identity_;
  noise::CookieChecker cookieChecker_;

  // Peers, in the order they were added (the configuration text lists them so).
  mutable std::shared_mutex peersMu_;
  std::map<crypto::Key, std::shared_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<Peer>> peerOrder_;

  mutable std::shared_mutex routesMu_;
  AllowedIPs<Peer*> allowedIPs_;

  IndexTable indexes_;
  std::atomic<int> mtu_{1420};

  WorkerPool pool_;
  std::thread tunReader_;
  std::thread tunEvents_;
  std::thread control_;

  // Control thread's queues.
  struct HandshakeWork {
    std::vector<uint8_t> msg;
    conn::Endpoint ep;
  };
  std::mutex controlMu_;
  std::condition_variable controlCv_;
  std::deque<HandshakeWork> handshakes_;
  std::deque<std::weak_ptr<Peer>> initiations_;
  struct FlushWork {
    std::weak_ptr<Peer> peer;
    bool keepalive;
  };
  std::deque<FlushWork> flushes_;
  bool stopControl_ = false;
  std::optional<MonoTime> nextTimerWake_;
  std::atomic<int64_t> nextWakeNs_{INT64_MAX};  // nextTimerWake_ for lock-free checks
  // Handshakes per source while under load.
  SourceRateLimiter rateLimiter_{{.perSecond = 20, .burst = 5}};
  std::optional<MonoTime> underLoadUntil_;
};

}  // namespace norvan::wg::device
