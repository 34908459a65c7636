/*
 * Sends a nonce-tagged request over the shared socket to each endpoint it can resolve and turns
 * the replies into results in the caller's order. TestEndpoints enters each request in the pending
 * table before sending it, then sleeps on the Batch of its call. HandleResponse finds the entry by
 * nonce and settles its slot, which wakes that caller. Answer, send failure, time-out and Stop
 * compete for the same entry, and whichever removes it from the table decides the outcome. Start
 * has to come first, since it installs the response callback.
 */
#include "holepunch/tester.h"

#include <condition_variable>
#include <cstring>

#include "base/os.h"
#include "base/socket.h"
#include "bind/shared_bind.h"
#include "logger/logger.h"
#include "util/resolve.h"

namespace norvan::holepunch {

// The requests of one call, answered one by one.
struct HolepunchTester::Batch {
  enum class Outcome { Waiting, Answered, Cancelled, TimedOut, Failed };
  explicit Batch(std::size_t n) : outcomes(n, Outcome::Waiting), rtts(n) {}

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> outcomes;
  std::vector<Duration> rtts;
  // Counts registered requests still without an outcome, not the batch size, so endpoints that
  // fail to resolve never hold up the wait.
  std::size_t waiting = 0;

  // False when the slot had its outcome already.
  bool settle(std::size_t slot, Outcome outcome, Duration rtt) {
    std::lock_guard lock(mu);
    if (outcomes[slot] != Outcome::Waiting) return false;
    outcomes[slot] = outcome;
    rtts[slot] = rtt;
    --waiting;
    cv.notify_all();
    return true;
  }
};

namespace {

// The nonce's bytes in host order; the key is only compared within this process, so byte order
// does not matter.
uint64_t nonceKey(const bind::MagicNonce& nonce) {
  uint64_t key = 0;
  std::memcpy(&key, nonce.data(), sizeof key);
  return key;
}

Result<std::string> defaultResolve(const std::string& endpoint, const std::vector<std::string>& publicDNS) {
  return publicDNS.empty() ? util::ResolveDomain(endpoint) : util::ResolveDomainUpstream(endpoint, publicDNS);
}

TestResult failed(const std::string& endpoint, Error err) {
  TestResult r;
  r.Endpoint = endpoint;
  r.Err = std::move(err);
  return r;
}

}  // namespace

// A bare IPv6 address gets brackets because its own colons would otherwise run into the port
// separator.
std::string WithDefaultTestPort(const std::string& text) {
  if (SplitHostPort(text)) return text;
  if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, kDefaultTestPort);
  return fmt::format("{}:{}", text, kDefaultTestPort);
}

// Ownership by a shared_ptr is required: for an object without one, weak_from_this in Start gives
// an empty pointer and the callback would drop every response.
std::shared_ptr<HolepunchTester> HolepunchTester::New(std::shared_ptr<bind::SharedBind> sharedBind,
                                                      std::vector<std::string> publicDNS, Options options) {
  return std::shared_ptr<HolepunchTester>(
      new HolepunchTester(std::move(sharedBind), std::move(publicDNS), std::move(options)));
}

// The clock is read from the member options_, as the parameter has been moved from by then; this
// relies on options_ being declared before clock_.
HolepunchTester::HolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind, std::vector<std::string> publicDNS,
                                 Options options)
    : sharedBind_(std::move(sharedBind)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock()),
      publicDNS_(std::move(publicDNS)) {}

HolepunchTester::~HolepunchTester() { Stop(); }

Status HolepunchTester::Start() {
  std::unique_lock lock(mu_);
  if (running_) return Fail("tester already running");
  if (!sharedBind_) return Fail("sharedBind is nil");
  running_ = true;
  // The bind may deliver a response after the tester is gone.
  std::weak_ptr<HolepunchTester> weak = weak_from_this();
  sharedBind_->SetMagicResponseCallback([weak](const AddrPort& sender, const bind::MagicNonce& nonce) {
    if (auto self = weak.lock()) self->HandleResponse(sender, nonce);
  });
  logger::Debug("HolepunchTester started");
  return {};
}

void HolepunchTester::Stop() {
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    if (sharedBind_) sharedBind_->SetMagicResponseCallback(nullptr);
  }
  std::unordered_map<uint64_t, Pending> pending;
  {
    std::lock_guard lock(pendingMu_);
    // Swapping the table out lets the batches be settled without holding pendingMu_, so the two
    // locks never nest.
    pending.swap(pendingRequests_);
  }
  for (auto& [key, p] : pending) p.batch->settle(p.slot, Batch::Outcome::Cancelled, {});
  {
    std::unique_lock lock(addrCacheMu_);
    addrCache_.clear();
  }
  logger::Debug("HolepunchTester stopped");
}

bool HolepunchTester::Running() const {
  std::shared_lock lock(mu_);
  return running_;
}

void HolepunchTester::SetPublicDNS(std::vector<std::string> servers) {
  {
    std::unique_lock lock(mu_);
    publicDNS_ = std::move(servers);
  }
  std::unique_lock lock(addrCacheMu_);
  addrCache_.clear();
}

std::size_t HolepunchTester::PendingCount() const {
  std::lock_guard lock(pendingMu_);
  return pendingRequests_.size();
}

// Finding and erasing under one lock gives an entry to a single taker; the others get nullopt and
// leave the outcome alone.
std::optional<HolepunchTester::Pending> HolepunchTester::takePending(uint64_t key) {
  std::lock_guard lock(pendingMu_);
  auto it = pendingRequests_.find(key);
  if (it == pendingRequests_.end()) return std::nullopt;
  Pending p = std::move(it->second);
  pendingRequests_.erase(it);
  return p;
}

void HolepunchTester::HandleResponse(const AddrPort& sender, const bind::MagicNonce& nonce) {
  // Only the nonce matters: a NAT may answer from another address than the one tested.
  auto p = takePending(nonceKey(nonce));
  if (!p) {
    logger::Debug("No pending request found for magic response from {}", sender.ToString());
    return;
  }
  p->batch->settle(p->slot, Batch::Outcome::Answered, clock_.Now() - p->sentAt);
}

// The cache is keyed by the text as given, and failures are not stored. With a TTL of 300 s, an
// address resolved at 100 s is reused until just before 400 s.
Result<AddrPort> HolepunchTester::resolveEndpoint(const std::string& endpoint) {
  {
    std::shared_lock lock(addrCacheMu_);
    auto it = addrCache_.find(endpoint);
    if (it != addrCache_.end() && clock_.Now() - it->second.resolvedAt < options_.addrCacheTTL) return it->second.addr;
  }
  std::vector<std::string> dns;
  {
    std::shared_lock lock(mu_);
    dns = publicDNS_;
  }
  auto resolved = options_.resolve ? options_.resolve(endpoint, dns) : defaultResolve(endpoint, dns);
  // An address the resolver cannot handle is tried as it stands.
  std::string text = WithDefaultTestPort(resolved ? *resolved : endpoint);
  auto addr = AddrPort::Parse(text);
  if (!addr) {
    return Failf("failed to resolve UDP address {}: {}", text,
                 resolved ? std::string("invalid address") : resolved.error().message());
  }
  addr->addr = addr->addr.Unmap();
  std::unique_lock lock(addrCacheMu_);
  addrCache_[endpoint] = CachedAddr{*addr, clock_.Now()};
  return *addr;
}

std::vector<TestResult> HolepunchTester::TestEndpoints(const std::vector<std::string>& endpoints, Duration timeout) {
  std::vector<TestResult> results(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) results[i].Endpoint = endpoints[i];
  {
    // Released before the sends, because resolveEndpoint locks mu_ again and a shared_mutex must
    // not be locked twice by one thread.
    std::shared_lock lock(mu_);
    std::optional<Error> err;
    if (!running_) err = Error("tester not running");
    else if (!sharedBind_ || sharedBind_->IsClosed()) err = Error("sharedBind is nil or closed");
    if (err) {
      for (auto& r : results) r.Err = *err;
      return results;
    }
  }

  // Shared with the table entries, since a response handler that has taken an entry may still be
  // settling it when this call returns.
  auto batch = std::make_shared<Batch>(endpoints.size());
  std::vector<std::optional<uint64_t>> keys(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto addr = resolveEndpoint(endpoints[i]);
    if (!addr) {
      results[i] = failed(endpoints[i], addr.error());
      continue;
    }
    bind::MagicNonce nonce;
    RandomBytes(nonce.data(), nonce.size());
    uint64_t key = nonceKey(nonce);
    {
      std::lock_guard lock(batch->mu);
      // Counted before the entry becomes visible, because Stop may settle it from then on and
      // would take the unsigned counter below zero.
      ++batch->waiting;
    }
    {
      std::lock_guard lock(pendingMu_);
      // Registered before the send, as the reply can arrive before WriteToUDP returns and would
      // otherwise match nothing. The measured time therefore includes the send itself.
      pendingRequests_[key] = Pending{batch, i, clock_.Now()};
    }
    keys[i] = key;
    auto packet = bind::BuildMagicPacket(bind::MagicKind::Request, nonce);
    if (auto sent = sharedBind_->WriteToUDP(packet, *addr); !sent) {
      takePending(key);
      // Without a key the final loop keeps the send error; settling the slot lowers the count, so
      // the wait does not run to its time-out for it.
      keys[i].reset();
      batch->settle(i, Batch::Outcome::Failed, {});
      results[i] = failed(endpoints[i], Wrapf(sent.error(), "failed to send test packet").error());
    }
  }

  {
    std::unique_lock lock(batch->mu);
    // The time-out starts after the last send, so name resolution is not part of it, and it runs
    // on real time even when options_ supplies another clock. With three endpoints of which one
    // fails to resolve, the count is 2 and the second answer ends the wait; with none registered
    // it returns at once.
    batch->cv.wait_until(lock, MonoClock::now() + timeout, [&] { return batch->waiting == 0; });
  }
  // What did not come in time is withdrawn, so that a late response finds nothing.
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (keys[i] && takePending(*keys[i])) batch->settle(i, Batch::Outcome::TimedOut, {});
  }

  std::lock_guard lock(batch->mu);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (!keys[i]) continue;  // failed before or while sending
    switch (batch->outcomes[i]) {
      case Batch::Outcome::Answered:
        results[i].Success = true;
        results[i].RTT = batch->rtts[i];
        break;
      case Batch::Outcome::Cancelled:
        results[i].Err = Error("request cancelled");
        break;
      // Covers TimedOut, and also a slot still Waiting because a handler took its entry at the
      // deadline but has not settled it yet.
      default:
        results[i].Err = Error("timeout waiting for response");
        break;
    }
  }
  return results;
}

}  // namespace norvan::holepunch
