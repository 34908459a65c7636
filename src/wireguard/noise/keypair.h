// Transport sessions. A Keypair holds the two keys of one completed handshake, the send
// counter and the replay window of the receive direction. Keypairs keeps a peer's three
// slots: `current` sends, `previous` still receives after a rotation, `next` is a
// responder's new keypair until the initiator proves it has it by sending with it.
//
// Threads: Seal and Open may run on many threads at once (each borrows one of the keypair's
// cipher contexts); the replay window and Keypairs are used under the peer's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "wireguard/crypto/aead.h"
#include "wireguard/crypto/secret.h"
#include "wireguard/noise/constants.h"

namespace norvan::wg::noise {

using crypto::Secret32;

// Sliding window over received counters: accepts each counter once, and nothing older than
// the window (8128 counters) behind the newest.
class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // True (and the counter recorded) when `counter` is new, inside the window and below `limit`.
  bool ValidateCounter(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

// Indexes that left the device's index table with a keypair or handshake; at most a few per
// operation, so no allocation.
struct ReleasedIndexes {
  std::array<uint32_t, 4> indexes{};
  int count = 0;
  void Add(uint32_t index) {
    if (index != 0 && count < static_cast<int>(indexes.size())) indexes[count++] = index;
  }
  std::span<const uint32_t> view() const { return std::span(indexes.data(), static_cast<std::size_t>(count)); }
};

class Keypair {
 public:
  Keypair(const Secret32& sendKey, const Secret32& receiveKey, bool isInitiator, uint32_t localIndex,
          uint32_t remoteIndex, MonoTime created);
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  const bool isInitiator;
  const uint32_t localIndex;
  const uint32_t remoteIndex;
  const MonoTime created;
  std::atomic<uint64_t> sendNonce{0};
  ReplayFilter replay;  // under the peer's lock

  // A cipher context borrowed for a run of packets (one thread).
  class Lease {
   public:
    Lease(Lease&& o) noexcept : kp_(o.kp_), ctx_(std::move(o.ctx_)), seal_(o.seal_) { o.kp_ = nullptr; }
    ~Lease();
    crypto::AeadContext& operator*() { return *ctx_; }
    crypto::AeadContext* operator->() { return ctx_.get(); }

   private:
    friend class Keypair;
    Lease(Keypair* kp, std::unique_ptr<crypto::AeadContext> ctx, bool seal) : kp_(kp), ctx_(std::move(ctx)), seal_(seal) {}
    Keypair* kp_;
    std::unique_ptr<crypto::AeadContext> ctx_;
    bool seal_;
  };
  Lease Sealer();
  Lease Opener();

  // Builds a transport message in place. buf[kTransportHeaderSize, +len) holds the payload;
  // `padding` zero bytes follow it and then the tag, so buf needs room for
  // kTransportOverhead + len + padding bytes. Returns the message length (0 on failure).
  std::size_t SealTransport(Lease& lease, uint64_t counter, uint8_t* buf, std::size_t len, std::size_t padding);
  // Decrypts the transport message msg[0, size) in place: the payload lands at
  // msg + kTransportHeaderSize. Returns its length, or -1 when the message is not authentic.
  long OpenTransport(Lease& lease, uint8_t* msg, std::size_t size);

 private:
  std::unique_ptr<crypto::AeadContext> take(bool seal);
  void give(std::unique_ptr<crypto::AeadContext> ctx, bool seal);

  Secret32 sendKey_;
  Secret32 receiveKey_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<crypto::AeadContext>> sealers_;
  std::vector<std::unique_ptr<crypto::AeadContext>> openers_;
};

using KeypairPtr = std::shared_ptr<Keypair>;

struct Keypairs {
  KeypairPtr previous;
  KeypairPtr current;
  KeypairPtr next;

  // A freshly derived keypair: an initiator's goes straight to `current` (the response proved
  // the peer has it); a responder's waits in `next` until the peer sends with it.
  void Install(KeypairPtr kp, ReleasedIndexes& released);
  // The peer sent with `kp`: if it was `next`, it becomes current. True on that rotation.
  bool Confirm(const Keypair* kp, ReleasedIndexes& released);
  void Clear(ReleasedIndexes& released);
  // Makes `current` and `next` unusable for sending (their counters hit the limit).
  void ExpireSending();
};

}  // namespace norvan::wg::noise
