/*
 * Keeps a set of exit nodes keyed by endpoint and sends each one that resolves an encrypted UDP
 * datagram through the shared bind, at intervals that double up to a maximum. Starting creates a
 * Run, which either a task or calls to Step drive through advance. Changes to the set or the
 * intervals are made under mu_ and posted to the run, whose next advance resolves the nodes again,
 * sends at once and returns to the shortest interval. Resolving and sending happen without mu_, on
 * copies taken under it.
 */
#include "holepunch/manager.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/gofmt.h"
#include "bind/shared_bind.h"
#include "holepunch/manager_impl.h"
#include "logger/logger.h"
#include "util/resolve.h"
#include "wireguard/crypto/aead.h"
#include "wireguard/crypto/crypto.h"

namespace norvan::holepunch {

namespace crypto = wg::crypto;
using ordered_json = nlohmann::ordered_json;

// ---- the datagram ----

std::string PayloadJSON(std::string_view clientType, std::string_view id, std::string_view token,
                        std::string_view publicKey) {
  // The ordered type keeps the members in the order of assignment: id, token, public key. Any
  // client type other than "connector" gets the "clientId" name.
  ordered_json j;
  j[clientType == "connector" ? "connectorId" : "clientId"] = id;
  j["token"] = token;
  j["publicKey"] = publicKey;
  // Invalid UTF-8 (never in what the server and the key give us) becomes U+FFFD rather than
  // an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> EncryptPayload(std::span<const uint8_t> plaintext, std::string_view serverPublicKey) {
  // A key pair for this datagram alone, so that no two datagrams share a key or a nonce.
  crypto::Secret32 ephemeral = crypto::GeneratePrivateKey();
  crypto::Key ephemeralPublic = crypto::PublicKey(ephemeral);

  auto serverKey = crypto::KeyFromBase64(serverPublicKey);
  if (!serverKey) {
    return Failf("failed to parse server public key: {}",
                 fmt::format("key {} is not 32 bytes of standard Base64", gofmt::Quote(serverPublicKey)));
  }
  crypto::Secret32 shared;
  // X25519 with a low order point gives a shared secret that does not depend on our private key,
  // so such a server key ends the attempt before anything is sealed.
  if (!crypto::SharedSecret(ephemeral, *serverKey, &shared)) {
    return Fail("failed to perform X25519 key exchange: bad input point: low order point");
  }

  // The shared secret is the AEAD key as it is: the exit node derives nothing either.
  std::array<uint8_t, crypto::kNonceSize> nonce{};
  crypto::RandomBytes(nonce);
  // The sealed text is the plaintext followed by the 16-byte Poly1305 tag, so 200 bytes of payload
  // need a buffer of 216.
  std::vector<uint8_t> sealed(plaintext.size() + crypto::kTagSize);
  if (!crypto::Seal(std::span<const uint8_t, crypto::kKeySize>(shared.data(), crypto::kKeySize), nonce, plaintext,
                    {}, sealed.data())) {
    return Fail("failed to create AEAD cipher: chacha20poly1305: seal failed");
  }

  // The receiver needs all three parts: the ephemeral public key, with its own private key, gives
  // it the same shared secret, and the nonce has to be the one used for sealing. Base64 makes the
  // bytes fit for JSON strings.
  ordered_json envelope;
  envelope["ephemeralPublicKey"] = Base64Encode(ephemeralPublic);
  envelope["nonce"] = Base64Encode(nonce);
  envelope["ciphertext"] = Base64Encode(sealed);
  return envelope.dump();
}

// ---- the manager ----

std::unique_ptr<Manager> NewManager(Settings settings) {
  return std::make_unique<ManagerImpl>(std::move(settings), ManagerImpl::Options{});
}

namespace {

Result<std::string> defaultResolve(std::string_view endpoint, const std::vector<std::string>& dns) {
  return dns.empty() ? util::ResolveDomain(endpoint) : util::ResolveDomainUpstream(endpoint, dns);
}

}  // namespace

// The initializers read the member settings_, not the moved-from parameter, so settings_ has to be
// declared ahead of the members copied from it. options.clock must not be null. interval_ holds
// sendInterval only until the first pass of a run sets it to intervalMin_.
ManagerImpl::ManagerImpl(Settings settings, Options options)
    : settings_(std::move(settings)),
      clock_(*options.clock),
      resolve_(options.resolve ? std::move(options.resolve) : Resolver(defaultResolve)),
      runTask_(options.runTask),
      publicDNS_(settings_.publicDNS),
      interval_(settings_.sendInterval),
      intervalMin_(settings_.intervalMin),
      intervalMax_(settings_.intervalMax) {}

ManagerImpl::~ManagerImpl() { Stop(); }

void ManagerImpl::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

void ManagerImpl::SetPublicDNS(const std::vector<std::string>& servers) {
  std::lock_guard lock(mu_);
  publicDNS_ = servers;
}

Duration ManagerImpl::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

// True from a successful start until the stop, even while the set is empty and the run only waits
// for nodes.
bool ManagerImpl::Running() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

// The caller holds mu_. Without a run nothing needs to be noted, because a new run resolves the
// whole set on its first pass.
void ManagerImpl::postUpdateLocked() {
  if (!run_) return;
  // A pending update is enough: any number of changes before the task looks cause one
  // refresh.
  run_->updatePending = true;
  run_->wake.Notify();
}

// Replaces the whole set, but only when no run exists; a refused start leaves the current nodes as
// they are. An empty list is accepted, and the run then waits for AddExitNode.
Status ManagerImpl::StartMultipleExitNodes(const std::vector<ExitNode>& nodes) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (run_) {
      logger::Debug("UDP hole punch already running, skipping new request");
      return Fail("hole punch already running");
    }
    exitNodes_.clear();
    for (const auto& node : nodes) exitNodes_[node.Endpoint] = node;  // a later duplicate wins
    run_ = run = std::make_shared<Run>();
  }
  logger::Debug("Starting UDP hole punch to {} exit nodes with shared bind", nodes.size());
  if (runTask_) {
    // The old task is moved out under mu_ but joined without it: a task takes mu_ on its way out,
    // so joining under the lock would leave both waiting for each other.
    std::jthread previous;
    {
      std::lock_guard lock(mu_);
      previous = std::move(task_);
    }
    // A task whose run was stopped has ended or is about to; it touches only its own run.
    if (previous.joinable()) previous.join();
    // The task holds its own reference to the run, which therefore outlives the reset of run_ in
    // Stop.
    std::jthread task([this, run] { runTask(run); });
    std::lock_guard lock(mu_);
    task_ = std::move(task);
  }
  return {};
}

// Marks the run stopped and wakes it under mu_, then joins after releasing the lock, which the
// task still needs in order to end. The flag is not looked at in the middle of a pass, so the join
// lasts until a resolve or send pass under way is over. The exit nodes stay in the set, where
// TriggerHolePunch still finds them.
void ManagerImpl::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (!run_) return;
    run_->stopped = true;
    run_->wake.Notify();
    run_.reset();
    task = std::move(task_);
    logger::Info("Hole punch manager stopped");
  }
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
}

// An endpoint that is already present keeps its old entry, even if the new node carries another
// key or port; StartMultipleExitNodes overwrites instead.
bool ManagerImpl::AddExitNode(const ExitNode& node) {
  std::lock_guard lock(mu_);
  if (exitNodes_.contains(node.Endpoint)) {
    logger::Debug("Exit node {} already exists in rotation", node.Endpoint);
    return false;
  }
  exitNodes_[node.Endpoint] = node;
  logger::Info("Added exit node {} to hole punch rotation", node.Endpoint);
  postUpdateLocked();
  return true;
}

bool ManagerImpl::RemoveExitNode(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  if (exitNodes_.erase(endpoint) == 0) {
    logger::Debug("Exit node {} not found in rotation", endpoint);
    return false;
  }
  logger::Info("Removed exit node {} from hole punch rotation", endpoint);
  postUpdateLocked();
  return true;
}

// Returns the number of nodes dropped, not of nodes changed. Removing site 1 turns {1, 2} into {2}
// and keeps the node, drops a node with {1}, and passes over a node that never listed it, also one
// with no sites at all. Shortened lists need no refresh, as addresses and keys stay the same.
int ManagerImpl::RemoveExitNodesByPeer(int64_t siteId) {
  std::lock_guard lock(mu_);
  int dropped = 0;
  for (auto it = exitNodes_.begin(); it != exitNodes_.end();) {
    auto& sites = it->second.SiteIds;
    auto kept = sites;
    std::erase(kept, siteId);
    if (kept.size() == sites.size()) {
      ++it;
      continue;
    }
    if (!kept.empty()) {
      sites = std::move(kept);
      logger::Info("Removed peer {} from exit node {} site IDs", siteId, it->first);
      ++it;
      continue;
    }
    logger::Info("Removed exit node {} as no more site IDs remain after removing peer {}", it->first, siteId);
    // erase returns the iterator after the removed node, so this branch must not advance it again.
    it = exitNodes_.erase(it);
    ++dropped;
  }
  if (dropped > 0) postUpdateLocked();
  return dropped;
}

std::vector<ExitNode> ManagerImpl::GetExitNodes() {
  std::lock_guard lock(mu_);
  std::vector<ExitNode> out;
  out.reserve(exitNodes_.size());
  for (const auto& [_, node] : exitNodes_) out.push_back(node);
  return out;
}

// The posted update makes a running task send at once and count from the new minimum, rather than
// first waiting out an old, possibly long interval.
void ManagerImpl::SetServerHolepunchInterval(Duration min, Duration max) {
  std::lock_guard lock(mu_);
  intervalMin_ = min;
  intervalMax_ = max;
  interval_ = min;
  logger::Info("Set hole punch intervals: min={}, max={}", gofmt::FormatDuration(min), gofmt::FormatDuration(max));
  postUpdateLocked();
}

void ManagerImpl::ResetServerHolepunchInterval() {
  std::lock_guard lock(mu_);
  intervalMin_ = settings_.defaultIntervalMin;
  intervalMax_ = settings_.defaultIntervalMax;
  interval_ = intervalMin_;
  logger::Info("Reset hole punch intervals to defaults: min={}, max={}", gofmt::FormatDuration(intervalMin_),
               gofmt::FormatDuration(intervalMax_));
  postUpdateLocked();
}

// ---- resolving and sending ----

std::optional<ManagerImpl::resolvedExitNode> ManagerImpl::resolveNode(const ExitNode& node,
                                                                      const std::vector<std::string>& dns) {
  auto address = resolve_(node.Endpoint, dns);
  if (!address) {
    logger::Warn("Failed to resolve endpoint {}: {}", node.Endpoint, address.error());
    return std::nullopt;
  }
  // The resolver has to return a bare address, since the port comes from RelayPort. A colon is
  // taken as the mark of an IPv6 address, which needs brackets to keep its own colons apart from
  // the one before the port.
  std::string joined = address->find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", *address, node.RelayPort)
                           : fmt::format("{}:{}", *address, node.RelayPort);
  auto udp = AddrPort::Parse(joined);
  if (!udp) {
    logger::Error("Failed to resolve UDP address {}: {}", joined, fmt::format("address {}: invalid address", joined));
    return std::nullopt;
  }
  logger::Debug("Resolved exit node: {} -> {}", node.Endpoint, udp->ToString());
  return resolvedExitNode{*udp, node.PublicKey, node.Endpoint};
}

// Lookups can block, so they work on a copy and the setters need not wait for them. A node that
// fails to resolve is left out of the result, and plain ticks do not try it again; the next update
// does.
std::vector<ManagerImpl::resolvedExitNode> ManagerImpl::resolveRotation() {
  std::vector<ExitNode> nodes;
  std::vector<std::string> dns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, node] : exitNodes_) nodes.push_back(node);
    dns = publicDNS_;
  }
  std::vector<resolvedExitNode> resolved;
  for (const auto& node : nodes) {
    if (auto r = resolveNode(node, dns)) resolved.push_back(std::move(*r));
  }
  return resolved;
}

// Takes mu_ itself, so it is called without the lock. The token is read for each datagram, which
// lets SetToken take effect on the next one without a refresh.
Status ManagerImpl::sendHolePunch(const AddrPort& to, const std::string& serverPublicKey) {
  std::string token;
  std::string id;
  {
    std::lock_guard lock(mu_);
    token = token_;
    id = settings_.clientID;
  }
  if (serverPublicKey.empty() || token.empty()) return Fail("server public key or token is empty");
  std::string plaintext = PayloadJSON(settings_.clientType, id, token, settings_.publicKey);
  auto envelope = EncryptPayload(
      std::span(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()), serverPublicKey);
  if (!envelope) return Wrapf(envelope.error(), "failed to encrypt payload");
  if (!settings_.sharedBind) return Fail("failed to write to UDP: no shared bind");
  auto sent = settings_.sharedBind->WriteToUDP(
      std::span(reinterpret_cast<const uint8_t*>(envelope->data()), envelope->size()), to);
  if (!sent) return Wrapf(sent.error(), "failed to write to UDP");
  logger::Debug("Sent UDP hole punch to {}: {}", to.ToString(), *envelope);
  return {};
}

// One node's failure does not keep the others from their datagram. Only the first pass of a run
// warns, because later failures can repeat at every tick.
void ManagerImpl::sendPass(const std::vector<resolvedExitNode>& nodes, bool initial) {
  for (const auto& node : nodes) {
    auto st = sendHolePunch(node.remoteAddr, node.publicKey);
    if (st) continue;
    if (initial) {
      logger::Warn("Failed to send initial hole punch to {}: {}", node.endpointName, st.error());
    } else {
      logger::Debug("Failed to send hole punch to {}: {}", node.endpointName, st.error());
    }
  }
}

// Works on the caller's thread, with or without a run, and leaves the interval and the next tick
// alone. It resolves afresh instead of using the run's addresses. One datagram sent is enough for
// success: with three nodes, one unresolved and one failing to send, it logs 1/3 and returns no
// error.
Status ManagerImpl::TriggerHolePunch() {
  std::vector<ExitNode> nodes;
  std::vector<std::string> dns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, node] : exitNodes_) nodes.push_back(node);
    dns = publicDNS_;
  }
  if (nodes.empty()) return Fail("no exit nodes configured");
  logger::Info("Triggering on-demand hole punch to {} exit nodes", nodes.size());
  int sent = 0;
  for (const auto& node : nodes) {
    auto target = resolveNode(node, dns);
    if (!target) continue;
    if (auto st = sendHolePunch(target->remoteAddr, target->publicKey); !st) {
      logger::Warn("Failed to send on-demand hole punch to {}: {}", node.Endpoint, st.error());
      continue;
    }
    logger::Debug("Sent on-demand hole punch to {}", node.Endpoint);
    ++sent;
  }
  if (sent == 0) return Fail("failed to send hole punch to any exit node");
  logger::Info("Successfully sent on-demand hole punch to {}/{} exit nodes", sent, nodes.size());
  return {};
}

// ---- the send task ----

MonoTime ManagerImpl::advance(Run& run, MonoTime now) {
  if (!run.started) {
    run.started = true;
    run.resolved = resolveRotation();
    if (run.resolved.empty()) {
      logger::Info("No exit nodes available yet, waiting for nodes to be added");
    } else {
      sendPass(run.resolved, true);
    }
    std::lock_guard lock(mu_);
    interval_ = intervalMin_;
    run.nextTick = now + interval_;
    return run.nextTick;
  }

  bool update = false;
  {
    std::lock_guard lock(mu_);
    if (run.stopped) return run.nextTick;
    // The flag is cleared before the set is read, so a change that arrives during the lookups sets
    // it again and causes another refresh instead of being lost.
    update = std::exchange(run.updatePending, false);
  }
  if (update) {
    logger::Info("Refreshing exit nodes for hole punching");
    run.resolved = resolveRotation();
    if (run.resolved.empty()) {
      logger::Warn("No exit nodes available after refresh");
    } else {
      logger::Info("Updated resolved nodes count: {}", run.resolved.size());
    }
    {
      std::lock_guard lock(mu_);
      interval_ = intervalMin_;
      run.nextTick = now + interval_;
    }
    // An update sends without waiting for the tick, and as nextTick has already moved on, a tick
    // due at the same moment does not send a second time.
    sendPass(run.resolved, false);
    return run.nextTick;
  }

  if (now < run.nextTick) return run.nextTick;
  // With nothing resolved a tick changes nothing: the interval waits for nodes.
  if (run.resolved.empty()) {
    std::lock_guard lock(mu_);
    run.nextTick = now + interval_;
    return run.nextTick;
  }
  sendPass(run.resolved, false);
  std::lock_guard lock(mu_);
  // With a minimum of 1 s and a maximum of 5 s, a run started at 0 s sends at 1, 3, 7 and 12 s:
  // the interval goes 1, 2, 4 and then min(8, 5) = 5.
  Duration next = std::min(interval_ * 2, intervalMax_);
  if (next != interval_) {
    interval_ = next;
    logger::Debug("Increased hole punch interval to {}", gofmt::FormatDuration(next));
  }
  run.nextTick = now + interval_;
  return run.nextTick;
}

void ManagerImpl::runTask(const std::shared_ptr<Run>& run) {
  for (;;) {
    // The generation is read before the work, so a Notify during advance makes the wait below
    // return at once rather than sleep through it.
    uint64_t seen = run->wake.Generation();
    MonoTime next = advance(*run, clock_.Now());
    {
      std::lock_guard lock(mu_);
      // The stop takes precedence over a pending update.
      if (run->stopped) break;
      if (run->updatePending) continue;
    }
    // next is a time of clock_, while the wait goes by MonoClock, so only the remaining span is
    // carried over: with next at 105 s and clock_ at 100 s, the deadline is 5 s from now.
    run->wake.WaitChange(seen, MonoClock::now() + (next - clock_.Now()));
  }
  finish(run);
}

void ManagerImpl::finish(const std::shared_ptr<Run>& run) {
  logger::Debug("Hole punch stopped by signal");
  {
    std::lock_guard lock(mu_);
    // After a stop, run_ may already belong to a newer run, which an ending task must not clear.
    if (run_ == run) run_.reset();
  }
  logger::Info("Hole punch task ended for all exit nodes");
}

// Drives the run by hand in place of the task, one advance per call. The result is the time of the
// next tick, or nothing when no run exists.
std::optional<MonoTime> ManagerImpl::Step() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) return std::nullopt;
  return advance(*run, clock_.Now());
}

}  // namespace norvan::holepunch
