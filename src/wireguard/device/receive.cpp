// Network to tunnel. One thread per receive function of the bind takes a batch of
// datagrams: handshake messages go to the control thread; transport messages are matched to
// their keypair by receiver index, decrypted in place on the worker pool, then, in arrival
// order, checked against the replay window, counted, used to learn the peer's endpoint, and
// their inner packets (whose source must be one of the peer's allowed IPs) written to the
// tunnel in one batch.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "packet/headers.h"
#include "wireguard/device/device_impl.h"

namespace norvan::wg::device {
namespace {

// The inner packet's header when it is a well-formed IPv4 or IPv6 header whose stated length
// fits what was decrypted (the rest is padding); nullopt for anything else.
std::optional<packet::IPHeader> innerPacket(const uint8_t* p, long available) {
  if (available <= 0) return std::nullopt;
  auto ip = packet::IPHeader::Parse({p, static_cast<std::size_t>(available)});
  if (!ip) return std::nullopt;
  const std::size_t total = ip->StatedLength();
  if (total > ip->Bytes().size() || (ip->Is4() && total < packet::ipv4::kMinHeaderLen)) return std::nullopt;
  return ip;
}

}  // namespace

InboundBatch::InboundBatch(int size)
    : storage(static_cast<std::size_t>(size), kInBufferSize), sizes(storage.size()), eps(storage.size()) {
  for (std::size_t i = 0; i < storage.size(); ++i) spans.push_back(storage[i]);
  elems.reserve(storage.size());
  handshakes.reserve(storage.size());
  toTun.reserve(storage.size());
}

void Device::Impl::routineReceive(conn::ReceiveFunc receive) {
  InboundBatch batch(std::clamp(bind_.BatchSize(), 1, kMaxBatch));
  int failures = 0;
  for (;;) {
    auto got = receive(batch.spans, batch.sizes, batch.eps);
    if (!got) {
      if (got.error().Is(ErrorKind::Closed) || got.error().Is(ErrorKind::EndOfFile) || !isUp()) return;
      log_.Verbosef("Failed to receive packet: {}", got.error());
      if (++failures >= 10) return;  // a socket that keeps failing will not recover
      std::this_thread::sleep_for(std::chrono::milliseconds(failures * 10));
      continue;
    }
    failures = 0;
    processInbound(batch, std::min(*got, static_cast<int>(batch.storage.size())));
    batch.storage.BatchDone(Now());
  }
}

void Device::Impl::processInbound(InboundBatch& batch, int n) {
  if (n <= 0) return;
  const MonoTime now = Now();
  const WallTime wallNow = WallNow();
  auto& storage = batch.storage;
  auto& sizes = batch.sizes;
  auto& eps = batch.eps;
  auto& elems = batch.elems;
  auto& handshakes = batch.handshakes;
  auto& toTun = batch.toTun;

  elems.clear();
  handshakes.clear();
  {
    std::shared_lock lock(indexes_.mutex());
    for (int i = 0; i < n; ++i) {
      auto idx = static_cast<std::size_t>(i);
      const std::size_t size = static_cast<std::size_t>(std::max(sizes[idx], 0));
      const uint8_t* msg = storage[idx].data();
      switch (noise::MessageTypeOf(std::span<const uint8_t>(msg, size))) {
        case noise::kMessageTransport: {
          if (size < noise::kTransportMinSize) break;
          const IndexTable::Entry* entry = indexes_.LookupLocked(noise::LoadLE32(msg + noise::transport::kReceiver));
          if (entry == nullptr || !entry->keypair) break;
          if (now - entry->keypair->created >= noise::kRejectAfterTime) break;
          uint64_t counter = noise::LoadLE64(msg + noise::transport::kCounter);
          if (counter >= noise::kRejectAfterMessages) break;
          elems.push_back(InboundBatch::Elem{i, entry->peer, entry->keypair, counter});
          break;
        }
        case noise::kMessageInitiation:
          if (size == noise::kInitiationSize) handshakes.push_back(i);
          break;
        case noise::kMessageResponse:
          if (size == noise::kResponseSize) handshakes.push_back(i);
          break;
        case noise::kMessageCookieReply:
          if (size == noise::kCookieReplySize) handshakes.push_back(i);
          break;
        default:
          break;
      }
    }
  }
  for (int i : handshakes) {
    auto idx = static_cast<std::size_t>(i);
    queueHandshake(std::span<const uint8_t>(storage[idx].data(), static_cast<std::size_t>(sizes[idx])), eps[idx]);
  }
  if (elems.empty()) return;

  pool_.ParallelFor(elems.size(), kCryptoGrain, [&](std::size_t begin, std::size_t end) {
    noise::Keypair* current = nullptr;
    std::optional<noise::Keypair::Lease> lease;
    for (std::size_t j = begin; j < end; ++j) {
      InboundBatch::Elem& e = elems[j];
      if (e.keypair.get() != current) {
        lease.reset();
        lease.emplace(e.keypair->Opener());
        current = e.keypair.get();
      }
      auto idx = static_cast<std::size_t>(e.index);
      e.plain = e.keypair->OpenTransport(*lease, storage[idx].data(), static_cast<std::size_t>(sizes[idx]));
    }
  });

  // In arrival order: replay window, session state, endpoint, counters.
  for (InboundBatch::Elem& e : elems) {
    if (e.plain < 0) continue;
    Peer& peer = *e.peer;
    auto idx = static_cast<std::size_t>(e.index);
    noise::ReleasedIndexes released;
    noise::Session::ReceiveVerdict verdict;
    std::optional<MonoTime> deadline;
    {
      std::lock_guard lock(peer.mu);
      if (!peer.running) continue;
      verdict = peer.session.OnTransportReceived(e.keypair, e.counter, e.plain > 0, now, wallNow, released);
      if (!verdict.accepted) continue;
      peer.endpoint = eps[idx];  // roam to wherever authentic packets come from
      deadline = peer.session.NextDeadline();
    }
    indexes_.Delete(released);
    timersChanged(deadline);
    if (verdict.keypairConfirmed) requestFlush(e.peer, false);
    if (verdict.wantHandshake) requestInitiation(e.peer);
    peer.rxBytes.fetch_add(static_cast<uint64_t>(sizes[idx]), std::memory_order_relaxed);
    if (e.plain == 0) {
      log_.Verbosef("{} - Receiving keepalive packet", peer.name);
      continue;
    }
    e.deliver = true;
  }

  // Inner packets: well-formed, and from an address the peer may use.
  toTun.clear();
  {
    std::shared_lock lock(routesMu_);
    for (InboundBatch::Elem& e : elems) {
      if (!e.deliver) continue;
      auto idx = static_cast<std::size_t>(e.index);
      uint8_t* packet = storage[idx].data() + kHeadroom;
      auto inner = innerPacket(packet, e.plain);
      if (!inner) continue;
      const uint8_t* src = inner->SourceBytes();
      Peer* owner = inner->Is6() ? allowedIPs_.LookupV6(src) : allowedIPs_.LookupV4(src);
      if (owner != e.peer.get()) continue;
      toTun.emplace_back(storage[idx].data(), kHeadroom + inner->StatedLength());
    }
  }
  if (!toTun.empty()) {
    if (auto st = tun_.Write(toTun, kHeadroom); !st && !IsClosed()) {
      log_.Errorf("Failed to write packets to TUN device: {}", st.error());
    }
  }
}

}  // namespace norvan::wg::device
