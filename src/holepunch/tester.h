// The hole punch tester answers one question for the path monitor: does a datagram sent
// from the WireGuard port reach an endpoint and come back, and how long does that take? It
// sends a magic test request ("DUZAZE_RUVU_ZID" + an 8-byte random nonce) from the shared
// UDP socket; the other side (a site's shared bind, our own included) answers with the
// response ("REDAVE_DAVU_ZAZ" + the same nonce) to the sender's address and port. The
// shared bind hands every response to the tester, which matches it to the waiting request
// by its nonce alone. Because the test leaves from the very socket WireGuard uses, a
// success means a direct path for WireGuard exists.
//
// Several endpoints can be tested at once (TestEndpoints): all requests go out together
// and the caller waits for the last answer or the common time-out, so a path check over
// many sites costs one wait, not one per site.
//
// Forged, late or repeated responses only find no pending request (a nonce is used once
// and removed when answered, timed out or cancelled), so the pending table never holds
// more than the tests under way.
//
// Threads: tests may run from several tasks at once, each waiting on its own batch.
// The response callback runs on the shared bind's receive task and never blocks:
// pendingMu_ is held only to take an entry out of the table, a batch's lock only to post
// its result. mu_ guards the running state and the DNS list; addrCacheMu_ the address
// cache, never held during name resolution.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"
#include "bind/magic_packet.h"
#include "util/defaults.h"

namespace norvan::bind {
class SharedBind;
}

namespace norvan::holepunch {

// The port of an endpoint tested without one: relays and exit nodes answer tests on their
// relay port.
inline constexpr uint16_t kDefaultTestPort = kDefaultRelayPort;

// The endpoint text with kDefaultTestPort when it has no port ("10.0.0.1" ->
// "10.0.0.1:21820", "fd00::1" -> "[fd00::1]:21820"); a text with a port as it stands.
std::string WithDefaultTestPort(const std::string& text);

struct TestResult {
  bool Success = false;
  Duration RTT{};        // valid on success
  std::string Endpoint;  // as the caller gave it
  std::optional<Error> Err;
};

// What the path monitor needs of a tester (a seam for its tests).
class EndpointTester {
 public:
  virtual ~EndpointTester() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  // One test per endpoint, all at once; the results in the same order.
  virtual std::vector<TestResult> TestEndpoints(const std::vector<std::string>& endpoints, Duration timeout) = 0;
  virtual void SetPublicDNS(std::vector<std::string> servers) = 0;

  TestResult TestEndpoint(const std::string& endpoint, Duration timeout) {
    return TestEndpoints({endpoint}, timeout).front();
  }
};

struct TesterOptions {
  // Name resolution of an endpoint through the public DNS servers (empty list: the
  // system's resolver): util::ResolveDomainUpstream / util::ResolveDomain when not given.
  using Resolver = std::function<Result<std::string>(const std::string& endpoint,
                                                     const std::vector<std::string>& publicDNS)>;
  Resolver resolve;
  const Clock* clock = nullptr;  // SystemClock when null
  Duration addrCacheTTL = std::chrono::seconds(300);
};

class HolepunchTester final : public EndpointTester, public std::enable_shared_from_this<HolepunchTester> {
 public:
  using Resolver = TesterOptions::Resolver;
  using Options = TesterOptions;

  static std::shared_ptr<HolepunchTester> New(std::shared_ptr<bind::SharedBind> sharedBind,
                                              std::vector<std::string> publicDNS, Options options = {});
  ~HolepunchTester() override;
  HolepunchTester(const HolepunchTester&) = delete;
  HolepunchTester& operator=(const HolepunchTester&) = delete;

  // Errors: "tester already running", "sharedBind is nil".
  Status Start() override;
  // Cancels every test under way ("request cancelled"), forgets the address cache.
  void Stop() override;
  bool Running() const;

  // Endpoints are host names or addresses with or without a port (21820).
  std::vector<TestResult> TestEndpoints(const std::vector<std::string>& endpoints, Duration timeout) override;
  using EndpointTester::TestEndpoint;

  // Replaces the DNS servers and empties the address cache.
  void SetPublicDNS(std::vector<std::string> servers) override;

  // Requests waiting for their response now.
  std::size_t PendingCount() const;

  // A magic response from `sender` (the shared bind's callback, set by Start): completes
  // the request with this nonce, if one waits; anything else is only logged.
  void HandleResponse(const AddrPort& sender, const bind::MagicNonce& nonce);

 private:
  struct Batch;
  struct Pending {
    std::shared_ptr<Batch> batch;
    std::size_t slot = 0;
    MonoTime sentAt{};
  };
  struct CachedAddr {
    AddrPort addr;
    MonoTime resolvedAt;
  };

  HolepunchTester(std::shared_ptr<bind::SharedBind> sharedBind, std::vector<std::string> publicDNS, Options options);
  Result<AddrPort> resolveEndpoint(const std::string& endpoint);
  std::optional<Pending> takePending(uint64_t key);

  const std::shared_ptr<bind::SharedBind> sharedBind_;
  const Options options_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  std::vector<std::string> publicDNS_;

  mutable std::mutex pendingMu_;
  std::unordered_map<uint64_t, Pending> pendingRequests_;

  std::shared_mutex addrCacheMu_;
  std::map<std::string, CachedAddr> addrCache_;
};

}  // namespace norvan::holepunch
