/*
 * Leases cipher contexts from a pool, seals and opens packets in place, and checks received
 * counters against a ring of bit words. Opening a packet checks its tag but not its counter, which
 * the caller still has to pass to the replay filter afterwards. The slot functions move keypairs
 * between roles and report the local index of each one they drop.
 */
#include "wireguard/noise/keypair.h"

#include <cstring>

namespace norvan::wg::noise {

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  constexpr uint64_t mask = kRingBlocks - 1;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    // A jump longer than the ring needs each word cleared only once, so the cap bounds the loop.
    // From last_ = 60 to counter 200, blocks 1 to 3 are cleared and bit 8 of word 3 is then set.
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) & mask] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    // The window is one block shorter than the ring, so a counter that gets past here never lands
    // in a word already reused for a newer block.
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block & mask];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

Keypair::Keypair(const Secret32& sendKey, const Secret32& receiveKey, bool initiator, uint32_t local,
                 uint32_t remote, MonoTime createdAt)
    : isInitiator(initiator),
      localIndex(local),
      remoteIndex(remote),
      created(createdAt),
      sendKey_(sendKey),
      receiveKey_(receiveKey) {}

Keypair::Lease::~Lease() {
  // A moved-from lease has a null kp_ and returns nothing. The pointer does not own the keypair,
  // which must outlive its leases.
  if (kp_ != nullptr && ctx_) kp_->give(std::move(ctx_), seal_);
}

std::unique_ptr<crypto::AeadContext> Keypair::take(bool seal) {
  {
    std::lock_guard lock(poolMu_);
    auto& pool = seal ? sealers_ : openers_;
    if (!pool.empty()) {
      auto ctx = std::move(pool.back());
      pool.pop_back();
      return ctx;
    }
  }
  // Built outside the lock, so other threads do not wait for the key setup; the pool grows only to
  // the number of leases held at once.
  auto ctx = std::make_unique<crypto::AeadContext>();
  ctx->SetKey((seal ? sendKey_ : receiveKey_).span());
  return ctx;
}

void Keypair::give(std::unique_ptr<crypto::AeadContext> ctx, bool seal) {
  std::lock_guard lock(poolMu_);
  (seal ? sealers_ : openers_).push_back(std::move(ctx));
}

Keypair::Lease Keypair::Sealer() { return Lease(this, take(true), true); }
Keypair::Lease Keypair::Opener() { return Lease(this, take(false), false); }

std::size_t Keypair::SealTransport(Lease& lease, uint64_t counter, uint8_t* buf, std::size_t len,
                                   std::size_t padding) {
  uint8_t* payload = buf + kTransportHeaderSize;
  std::memset(payload + len, 0, padding);
  StoreLE32(buf, kMessageTransport);
  StoreLE32(buf + transport::kReceiver, remoteIndex);
  StoreLE64(buf + transport::kCounter, counter);
  std::size_t plain = len + padding;
  if (!lease->Seal(counter, std::span<const uint8_t>(payload, plain), {}, payload)) return 0;
  return kTransportHeaderSize + plain + crypto::kTagSize;
}

long Keypair::OpenTransport(Lease& lease, uint8_t* msg, std::size_t size) {
  if (size < kTransportMinSize) return -1;
  uint64_t counter = LoadLE64(msg + transport::kCounter);
  uint8_t* data = msg + kTransportHeaderSize;
  std::size_t n = size - kTransportHeaderSize;
  if (!lease->Open(counter, std::span<const uint8_t>(data, n), {}, data)) return -1;
  // An empty payload yields 0, which is why failure is -1.
  return static_cast<long>(n - crypto::kTagSize);
}

void Keypairs::Install(KeypairPtr kp, ReleasedIndexes& released) {
  if (kp->isInitiator) {
    // An unconfirmed `next` means the peer may already send with it: keep it as previous
    // rather than the older current.
    if (next) {
      if (previous) released.Add(previous->localIndex);
      if (current) released.Add(current->localIndex);
      previous = std::move(next);
    } else {
      if (previous) released.Add(previous->localIndex);
      previous = std::move(current);
    }
    current = std::move(kp);
    next.reset();
  } else {
    // `current` stays untouched: the responder keeps sending on it until the new keys are
    // confirmed.
    if (next) released.Add(next->localIndex);
    if (previous) released.Add(previous->localIndex);
    previous.reset();
    next = std::move(kp);
  }
}

bool Keypairs::Confirm(const Keypair* kp, ReleasedIndexes& released) {
  if (!next || next.get() != kp) return false;
  if (previous) released.Add(previous->localIndex);
  previous = std::move(current);
  current = std::move(next);
  next.reset();
  return true;
}

void Keypairs::Clear(ReleasedIndexes& released) {
  for (KeypairPtr* slot : {&previous, &current, &next}) {
    if (*slot) released.Add((*slot)->localIndex);
    slot->reset();
  }
}

void Keypairs::ExpireSending() {
  // At this value ReserveSend refuses; receiving does not look at the send counter.
  if (current) current->sendNonce.store(kRejectAfterMessages);
  if (next) next->sendNonce.store(kRejectAfterMessages);
}

}  // namespace norvan::wg::noise
