// Device lifecycle (create, up, down, close), the peer set and the static identity.
#include "wireguard/device/device.h"

#include <algorithm>

#include "wireguard/crypto/crypto.h"
#include "wireguard/device/device_impl.h"

namespace norvan::wg::device {
namespace {

// Picks the helper count: any value of 0 or more is taken as it is, and a negative one is derived
// from the CPUs. With 8 CPUs that gives 7; hardware_concurrency may return 0 when it can't tell,
// and the clamp turns the resulting -1 into 0.
int helperCount(const DeviceOptions& o) {
  if (o.cryptoHelpers >= 0) return o.cryptoHelpers;
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(0, cpus - 1);
}

}  // namespace

std::string PeerName(const crypto::Key& key) {
  std::string b64 = crypto::KeyToBase64(key);
  // A 32-byte key is 44 base64 characters, the last being '=' padding. Characters 0-3 and 39-42
  // are therefore the first and last four that carry key bits.
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

Peer::Peer(const crypto::Key& key, noise::JitterFunc jitter)
    : publicKey(key), name(PeerName(key)), session(key, std::move(jitter)) {}

// ---------------------------------------------------------------------------------------

std::unique_ptr<Device> Device::Create(tun::Device& tun, conn::Bind& bind, logger::WireGuardLogger log,
                                       DeviceOptions options) {
  auto impl = std::make_unique<Impl>(tun, bind, std::move(log), options);
  // The threads capture the Impl's address, so they start only once it is fully constructed. A
  // tunnel event may be handled before Create returns.
  impl->Start();
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;
Status Device::Up() { return impl_->Up(); }
Status Device::Down() { return impl_->Down(); }
void Device::Close() { impl_->Close(); }
bool Device::IsClosed() const { return impl_->IsClosed(); }
void Device::Wait() { impl_->Wait(); }
Status Device::IpcSet(std::string_view config) { return impl_->ipcSet(config); }
Result<std::string> Device::IpcGet() { return impl_->ipcGet(); }
uint16_t Device::ListenPort() const { return impl_->ListenPort(); }
Device::Traffic Device::TrafficCounters() const { return impl_->TrafficCounters(); }

// ---------------------------------------------------------------------------------------

Device::Impl::Impl(tun::Device& tun, conn::Bind& bind, logger::WireGuardLogger log, DeviceOptions options)
    : tun_(tun), bind_(bind), log_(std::move(log)), clock_(*options.clock), pool_(helperCount(options)) {}

Device::Impl::~Impl() {
  {
    std::lock_guard lock(closedMu_);
    // Set under closedMu_, so CloseAsync either has already stored closer_, which is joined below,
    // or sees the flag and starts nothing.
    closing_ = true;  // no more asynchronous closes
  }
  if (closer_.joinable()) closer_.join();
  // Returns early if closer_ has already done the work.
  Close();
}

void Device::Impl::Start() {
  if (auto mtu = tun_.MTU()) {
    // On failure mtu_ keeps its initial 1420.
    mtu_ = *mtu;
  } else {
    log_.Errorf("Trouble determining MTU, assuming default: {}", mtu.error());
  }
  tunReader_ = std::thread([this] { routineReadFromTUN(); });
  tunEvents_ = std::thread([this] { routineTUNEvents(); });
  control_ = std::thread([this] { routineControl(); });
}

Status Device::Impl::Up() {
  std::lock_guard lock(configMu_);
  if (IsClosed()) return Fail("device closed", ErrorKind::Closed);
  return upLocked();
}

Status Device::Impl::upLocked() {
  if (isUp()) return {};
  // A bind that fails to open leaves the device Down with no peer started, so Up can be tried
  // again.
  if (auto st = openBindLocked(); !st) return st;
  state_.store(DeviceState::Up, std::memory_order_release);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    // A copy, so that peersMu_ is free again while each peer is started under its own mutex.
    peers = peerOrder_;
  }
  for (auto& p : peers) startPeer(p);
  log_.Verbosef("Interface state was Down, requested Up, now Up");
  return {};
}

Status Device::Impl::Down() {
  std::lock_guard lock(configMu_);
  downLocked();
  return {};
}

// Caller holds configMu_. The comparison relies on the order of DeviceState: Down, Up, Closing,
// Closed.
void Device::Impl::downLocked(DeviceState next) {
  const DeviceState was = state_.load();
  if (was >= DeviceState::Closing) return;  // no way back
  // Must come before the bind closes: a receiver ends on a failed read only if it finds the device
  // no longer Up, and closeBindLocked waits for the receivers.
  state_.store(next, std::memory_order_release);
  if (was != DeviceState::Up) return;
  closeBindLocked();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    peers = peerOrder_;
  }
  for (auto& p : peers) stopPeer(*p);
  log_.Verbosef("Interface state was Up, requested Down, now Down");
}

Status Device::Impl::openBindLocked() {
  auto opened = bind_.Open(listenPort_);
  if (!opened) {
    log_.Errorf("Unable to update bind: {}", opened.error());
    // Whatever made the open fail, the configuration client is told PortInUse.
    return Fail(Error::Wrap("failed to open bind", opened.error()).WithPayload(IpcError(IpcErrorCode::PortInUse)));
  }
  bindOpen_ = true;
  // Kept apart from listenPort_, the requested port, which survives a down and is used again by
  // the next open.
  actualPort_ = opened->second;
  if (fwmark_ != 0) {
    // Not fatal: the device comes up without the mark.
    if (auto st = bind_.SetMark(fwmark_); !st) log_.Errorf("Unable to set fwmark: {}", st.error());
  }
  for (auto& fn : opened->first) {
    receivers_.emplace_back([this, fn = std::move(fn)] { routineReceive(fn); });
  }
  return {};
}

void Device::Impl::closeBindLocked() {
  if (!bindOpen_) return;
  if (auto st = bind_.Close(); !st) log_.Errorf("Unable to close bind: {}", st.error());
  // Closing the bind first makes the blocked reads return. The caller holds configMu_ through
  // these joins, so a receiver must never wait for that mutex.
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  bindOpen_ = false;
  actualPort_ = 0;
}

uint16_t Device::Impl::ListenPort() const { return actualPort_.load(); }

// Sums over the current peers, so the totals drop when a peer is removed. The counters are read
// one by one while traffic flows, not as a single snapshot.
Device::Traffic Device::Impl::TrafficCounters() const {
  Traffic total;
  std::shared_lock lock(peersMu_);
  for (const auto& p : peerOrder_) {
    total.rxBytes += p->rxBytes.load(std::memory_order_relaxed);
    total.txBytes += p->txBytes.load(std::memory_order_relaxed);
  }
  return total;
}

// For threads that Close joins, which would otherwise wait for themselves. closing_ lets closer_
// be assigned at most once; assigning over a joinable thread would terminate the process.
void Device::Impl::CloseAsync() {
  std::lock_guard lock(closedMu_);
  if (closing_ || IsClosed()) return;
  closing_ = true;
  closer_ = std::thread([this] { Close(); });
}

void Device::Impl::Close() {
  // A second caller waits here until the first has finished, then returns at the IsClosed check.
  std::lock_guard serial(closeMu_);
  {
    std::lock_guard lock(configMu_);
    if (IsClosed()) return;
    // configMu_ is let go before the joins below, since the tunnel event thread may be waiting for
    // it to handle an up or down event.
    downLocked(DeviceState::Closing);
  }
  // The receivers have ended: the bind is ours no more (a shared one gets its reference back).
  if (auto st = bind_.Release(); !st) log_.Errorf("Unable to release bind: {}", st.error());
  // The reader and the event reader end when the tunnel device closes.
  if (auto st = tun_.Close(); !st) log_.Errorf("Unable to close TUN device: {}", st.error());
  if (tunReader_.joinable()) tunReader_.join();
  if (tunEvents_.joinable()) tunEvents_.join();
  {
    std::lock_guard lock(controlMu_);
    // Set under the mutex so the control thread can't miss it between testing its condition and
    // going to sleep. It exits without handling what is still queued.
    stopControl_ = true;
  }
  controlCv_.notify_all();
  if (control_.joinable()) control_.join();
  {
    std::lock_guard lock(configMu_);
    // Only now, with the packet and control threads gone, can no timer or handshake still be
    // working on a peer.
    removeAllPeersLocked();
  }
  indexes_.Clear();
  log_.Verbosef("Device closed");
  {
    std::lock_guard lock(closedMu_);
    // Stored under closedMu_, so that Wait can't test the state and then sleep through the
    // notification.
    state_ = DeviceState::Closed;
  }
  closedCv_.notify_all();
}

void Device::Impl::Wait() {
  std::unique_lock lock(closedMu_);
  // Tests for Closed itself: IsClosed is already true at Closing, while threads still run.
  closedCv_.wait(lock, [&] { return state_.load() == DeviceState::Closed; });
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<Peer> Device::Impl::lookupPeer(const crypto::Key& key) const {
  std::shared_lock lock(peersMu_);
  auto it = peers_.find(key);
  // The shared pointer keeps the peer alive for the caller even if it is removed meanwhile.
  return it == peers_.end() ? nullptr : it->second;
}

// Caller holds configMu_ and has checked that the key is new: for a known key, emplace would keep
// the old peer in the map while peerOrder_ gained the new one.
std::shared_ptr<Peer> Device::Impl::newPeerLocked(const crypto::Key& key) {
  auto peer = std::make_shared<Peer>(key, noise::RandomJitter);
  // Needs no peer lock, as no other thread can reach the peer before it is inserted below.
  if (auto id = identity()) peer->session.SetLocalKey(&*id);
  {
    std::unique_lock lock(peersMu_);
    peers_.emplace(key, peer);
    peerOrder_.push_back(peer);
  }
  log_.Verbosef("{} - UAPI: Created", peer->name);
  // While the device is down the peer just waits in the list for upLocked to start it.
  if (isUp()) startPeer(peer);
  return peer;
}

void Device::Impl::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  // Out of the routes first: the packet paths find peers there by raw pointer.
  {
    std::unique_lock lock(routesMu_);
    allowedIPs_.RemoveByOwner(peer.get());
  }
  {
    std::unique_lock lock(peersMu_);
    peers_.erase(peer->publicKey);
    std::erase(peerOrder_, peer);
  }
  // Threads that still hold the peer find running false under its mutex and leave it alone.
  stopPeer(*peer);
  log_.Verbosef("{} - UAPI: Removed", peer->name);
}

void Device::Impl::removeAllPeersLocked() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    // Copied because removePeerLocked locks peersMu_ exclusively and erases from peerOrder_.
    peers = peerOrder_;
  }
  for (auto& p : peers) removePeerLocked(p);
}

void Device::Impl::startPeer(const std::shared_ptr<Peer>& peer) {
  bool keepalive;
  {
    std::lock_guard lock(peer->mu);
    if (peer->running) return;
    peer->running = true;
    keepalive = peer->session.PersistentKeepalive() > 0;
  }
  log_.Verbosef("{} - Starting", peer->name);
  // Brings the tunnel up without waiting for traffic: a peer with no usable keypair gets a
  // handshake from sendStaged instead of a keepalive.
  if (keepalive) requestFlush(peer, true);
}

void Device::Impl::stopPeer(Peer& peer) {
  noise::ReleasedIndexes released;
  {
    std::lock_guard lock(peer.mu);
    if (!peer.running) return;
    peer.running = false;
    // Reset hands back the indexes the session held; they leave the table below, so later messages
    // addressed to them find no peer.
    peer.session.Reset(released);
    peer.staged.clear();
  }
  indexes_.Delete(released);
  log_.Verbosef("{} - Stopping", peer.name);
}

// Returns a copy, so a handshake can go on with one consistent identity while the key is being
// replaced.
std::optional<noise::StaticKeypair> Device::Impl::identity() const {
  std::shared_lock lock(identityMu_);
  return identity_;
}

// Caller holds configMu_, so no peer is added during the change. An all-zero key means no
// identity: it clears an existing one and does nothing if there is none.
void Device::Impl::setPrivateKeyLocked(const crypto::Secret32& key) {
  std::optional<noise::StaticKeypair> fresh;
  {
    std::shared_lock lock(identityMu_);
    if (identity_ ? identity_->privateKey == key : key.IsZero()) return;  // unchanged: keep sessions
  }
  if (!key.IsZero()) {
    fresh = noise::StaticKeypair{key, crypto::PublicKey(key)};
    // A peer with our own public key could only ever talk to itself.
    if (auto self = lookupPeer(fresh->publicKey)) removePeerLocked(self);
  }
  {
    std::unique_lock lock(identityMu_);
    identity_ = fresh;
  }
  if (fresh) {
    // mac1 is keyed with the receiver's public key, so the checker has to follow the identity.
    cookieChecker_.Init(fresh->publicKey);
  } else {
    cookieChecker_.Clear();
  }
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peersMu_);
    peers = peerOrder_;
  }
  for (auto& p : peers) {
    std::lock_guard lock(p->mu);
    // Both steps happen under one hold of the peer's mutex, so no other thread sees the new key
    // alongside keypairs not yet expired.
    p->session.SetLocalKey(fresh ? &*fresh : nullptr);
    p->session.ExpireCurrentKeypairs();
  }
}

}  // namespace norvan::wg::device
