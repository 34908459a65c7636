// Tunnel to network. The reader thread takes a batch of packets from the tunnel device,
// routes each to its peer by destination (allowed IPs), reserves the peer's nonces in
// packet order, encrypts the batch in place on the worker pool and sends each peer's
// packets in order with one bind call. Packets for a peer without a usable keypair wait in
// its staging queue while the control thread runs a handshake.
#include <algorithm>
#include <cstring>

#include "packet/headers.h"
#include "wireguard/device/device_impl.h"

namespace norvan::wg::device {
namespace {

// Seals jobs [begin, end), borrowing one cipher context per run of the same keypair.
template <class Payload>
void sealRange(std::vector<OutboundBatch::SealJob>& jobs, std::size_t begin, std::size_t end, int mtu,
               const Payload& payload) {
  noise::Keypair* current = nullptr;
  std::optional<noise::Keypair::Lease> lease;
  for (std::size_t j = begin; j < end; ++j) {
    OutboundBatch::SealJob& job = jobs[j];
    if (job.keypair != current) {
      lease.reset();
      lease.emplace(job.keypair->Sealer());
      current = job.keypair;
    }
    auto [buf, len, sealed] = payload(job.packet);
    *sealed = job.keypair->SealTransport(*lease, job.counter, buf, len,
                                         noise::PaddingFor(len, static_cast<std::size_t>(mtu)));
  }
}

}  // namespace

OutboundBatch::OutboundBatch(int size)
    : storage(static_cast<std::size_t>(size), kOutBufferSize), sizes(storage.size()), sealed(storage.size()) {
  for (std::size_t i = 0; i < storage.size(); ++i) spans.push_back(storage[i]);
  jobs.reserve(storage.size());
  out.reserve(storage.size());
}

// Reads batches from the tunnel device until it fails or closes, and sends each in four
// phases: route, reserve nonces, seal, send.
void Device::Impl::routineReadFromTUN() {
  OutboundBatch batch(std::clamp(tun_.BatchSize(), 1, kMaxBatch));
  for (;;) {
    auto read = tun_.Read(batch.spans, batch.sizes, kHeadroom);
    if (!read) {
      if (!IsClosed()) {
        if (!read.error().Is(ErrorKind::EndOfFile) && !read.error().Is(ErrorKind::Closed)) {
          log_.Errorf("Failed to read packet from TUN device: {}", read.error());
        }
        CloseAsync();
      }
      log_.Verbosef("Routine: TUN reader - stopped");
      return;
    }
    const int n = *read;
    if (n <= 0) continue;
    const MonoTime now = Now();
    routeByDestination(batch, n);
    reserveNonces(batch, now);
    sealBatch(batch);
    sendSealed(batch, now);
    batch.storage.BatchDone(now);
  }
}

// Groups packets [0, n) by the peer that owns their destination; the others are dropped.
// The routes lock keeps every owner alive while we take a reference to it.
void Device::Impl::routeByDestination(OutboundBatch& batch, int n) {
  auto& groups = batch.groups;
  for (std::size_t g = 0; g < batch.groupCount; ++g) {
    groups[g].packets.clear();
    groups[g].peer.reset();
    groups[g].keypair.reset();
  }
  batch.groupCount = 0;
  std::shared_lock lock(routesMu_);
  for (int i = 0; i < n; ++i) {
    auto ip = packet::IPHeader::Parse({batch.packet(i), batch.size(i)});
    if (!ip) continue;
    const uint8_t* dst = ip->DestinationBytes();
    Peer* owner = ip->Is4() ? allowedIPs_.LookupV4(dst) : allowedIPs_.LookupV6(dst);
    if (owner == nullptr) continue;
    std::size_t g = 0;
    while (g < batch.groupCount && groups[g].raw != owner) ++g;
    if (g == batch.groupCount) {
      if (groups.size() == batch.groupCount) groups.emplace_back();
      groups[g].raw = owner;
      groups[g].peer = owner->shared_from_this();
      ++batch.groupCount;
    }
    groups[g].packets.push_back(i);
  }
}

// Takes each group's nonces in packet order and queues its seal jobs; a peer without a
// keypair that may send gets its packets staged and a handshake asked for.
void Device::Impl::reserveNonces(OutboundBatch& batch, MonoTime now) {
  batch.jobs.clear();
  for (std::size_t g = 0; g < batch.groupCount; ++g) {
    OutboundBatch::Group& group = batch.groups[g];
    Peer& peer = *group.peer;
    bool wantHandshake = false;
    group.send = false;
    {
      std::lock_guard lock(peer.mu);
      if (!peer.running) continue;
      auto reservation = peer.session.ReserveSend(group.packets.size(), now);
      if (!reservation) {
        for (int i : group.packets) stagePacketLocked(peer, batch.packet(i), batch.size(i));
        wantHandshake = true;
      } else if (peer.endpoint.IsValid()) {
        group.keypair = std::move(reservation->keypair);
        group.firstCounter = reservation->firstCounter;
        group.endpoint = peer.endpoint;
        group.send = true;
      }
    }
    if (wantHandshake) requestInitiation(group.peer);
    if (!group.send) continue;
    for (std::size_t k = 0; k < group.packets.size(); ++k) {
      batch.jobs.push_back(OutboundBatch::SealJob{group.packets[k], group.keypair.get(), group.firstCounter + k});
    }
  }
}

// Seals the queued jobs in place on the worker pool.
void Device::Impl::sealBatch(OutboundBatch& batch) {
  const int mtu = mtu_.load(std::memory_order_relaxed);
  pool_.ParallelFor(batch.jobs.size(), kCryptoGrain, [&](std::size_t begin, std::size_t end) {
    sealRange(batch.jobs, begin, end, mtu, [&](int i) {
      auto idx = static_cast<std::size_t>(i);
      return std::tuple(batch.storage[idx].data(), batch.size(i), &batch.sealed[idx]);
    });
  });
}

// Sends each group's sealed messages with one bind call and tells its session.
void Device::Impl::sendSealed(OutboundBatch& batch, MonoTime now) {
  for (std::size_t g = 0; g < batch.groupCount; ++g) {
    OutboundBatch::Group& group = batch.groups[g];
    if (!group.send) continue;
    batch.out.clear();
    for (int i : group.packets) {
      auto idx = static_cast<std::size_t>(i);
      if (batch.sealed[idx] > 0) batch.out.emplace_back(batch.storage[idx].data(), batch.sealed[idx]);
    }
    if (auto st = sendBuffers(*group.peer, group.endpoint, batch.out); !st) {
      log_.Errorf("{} - Failed to send data packets: {}", group.peer->name, st.error());
    }
    bool wantHandshake;
    std::optional<MonoTime> deadline;
    {
      std::lock_guard lock(group.peer->mu);
      wantHandshake = group.peer->session.OnTransportSent(*group.keypair, true, now);
      deadline = group.peer->session.NextDeadline();
    }
    timersChanged(deadline);
    if (wantHandshake) requestInitiation(group.peer);
  }
}

void Device::Impl::routineTUNEvents() {
  for (;;) {
    auto event = tun_.Events().Recv();
    if (!event) return;
    switch (*event) {
      case tun::Event::MTUUpdate:
        if (auto mtu = tun_.MTU()) {
          if (*mtu != mtu_) log_.Verbosef("MTU updated: {}", *mtu);
          mtu_ = *mtu;
        } else {
          log_.Errorf("Failed to load updated MTU of device: {}", mtu.error());
        }
        break;
      case tun::Event::Up:
        log_.Verbosef("Interface up requested");
        if (auto st = Up(); !st && !IsClosed()) log_.Errorf("Unable to bring device up: {}", st.error());
        break;
      case tun::Event::Down:
        log_.Verbosef("Interface down requested");
        (void)Down();
        break;
    }
  }
}

void Device::Impl::stagePacketLocked(Peer& peer, const uint8_t* packet, std::size_t len) {
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();  // the oldest goes first
  StagedPacket sp;
  sp.buf.resize(kHeadroom + len + noise::kPaddingMultiple + 16);
  if (len > 0) std::memcpy(sp.buf.data() + kHeadroom, packet, len);
  sp.len = len;
  peer.staged.push_back(std::move(sp));
}

void Device::Impl::sendStaged(const std::shared_ptr<Peer>& peer, bool keepalive) {
  const MonoTime now = Now();
  std::deque<StagedPacket> packets;
  noise::KeypairPtr keypair;
  uint64_t first = 0;
  conn::Endpoint ep;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    if (keepalive && peer->staged.empty()) stagePacketLocked(*peer, nullptr, 0);
    if (peer->staged.empty()) return;
    auto reservation = peer->session.ReserveSend(peer->staged.size(), now);
    if (reservation && peer->endpoint.IsValid()) {
      packets.swap(peer->staged);
      keypair = std::move(reservation->keypair);
      first = reservation->firstCounter;
      ep = peer->endpoint;
    } else if (reservation) {
      peer->staged.clear();  // nowhere to send them
      return;
    }
  }
  if (!keypair) {
    sendInitiation(peer, false);
    return;
  }
  const int mtu = mtu_.load(std::memory_order_relaxed);
  std::vector<std::span<const uint8_t>> out;
  out.reserve(packets.size());
  bool anyData = false;
  {
    auto lease = keypair->Sealer();
    uint64_t counter = first;
    for (StagedPacket& sp : packets) {
      anyData |= sp.len > 0;
      std::size_t n = keypair->SealTransport(lease, counter++, sp.buf.data(), sp.len,
                                             noise::PaddingFor(sp.len, static_cast<std::size_t>(mtu)));
      if (n > 0) out.emplace_back(sp.buf.data(), n);
    }
  }
  if (!anyData) log_.Verbosef("{} - Sending keepalive packet", peer->name);
  if (auto st = sendBuffers(*peer, ep, out); !st) {
    log_.Errorf("{} - Failed to send data packets: {}", peer->name, st.error());
  }
  bool wantHandshake;
  std::optional<MonoTime> deadline;
  {
    std::lock_guard lock(peer->mu);
    wantHandshake = peer->session.OnTransportSent(*keypair, anyData, now);
    deadline = peer->session.NextDeadline();
  }
  timersChanged(deadline);
  if (wantHandshake) sendInitiation(peer, false);
}

void Device::Impl::sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry) {
  auto id = identity();
  if (!id) return;
  std::array<uint8_t, noise::kInitiationSize> msg;
  noise::ReleasedIndexes released;
  noise::Session::Initiation outcome;
  conn::Endpoint ep;
  std::optional<MonoTime> deadline;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running || !peer->endpoint.IsValid()) return;
    uint32_t index = indexes_.NewIndexForHandshake(peer);
    outcome = peer->session.CreateInitiation(*id, index, Now(), WallNow(), isRetry, msg, released);
    if (outcome != noise::Session::Initiation::Created) indexes_.Delete(index);
    ep = peer->endpoint;
    deadline = peer->session.NextDeadline();
  }
  indexes_.Delete(released);
  if (outcome == noise::Session::Initiation::RateLimited) return;
  if (outcome == noise::Session::Initiation::Failed) {
    log_.Errorf("{} - Failed to create initiation message: invalid public key", peer->name);
    return;
  }
  log_.Verbosef("{} - Sending handshake initiation", peer->name);
  const std::span<const uint8_t> bufs[] = {msg};
  if (auto st = sendBuffers(*peer, ep, bufs); !st) {
    log_.Errorf("{} - Failed to send handshake initiation: {}", peer->name, st.error());
  }
  timersChanged(deadline);
}

Status Device::Impl::sendBuffers(Peer& peer, const conn::Endpoint& ep, std::span<const std::span<const uint8_t>> bufs) {
  if (bufs.empty()) return {};
  auto st = bind_.Send(bufs, ep);
  if (st) {
    uint64_t total = 0;
    for (auto& b : bufs) total += b.size();
    peer.txBytes.fetch_add(total, std::memory_order_relaxed);
  }
  return st;
}

}  // namespace norvan::wg::device
