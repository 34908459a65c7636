// Where a relay forwards each WireGuard datagram, decided the way a relay must without any
// per-client configuration: a handshake initiation goes to the site (or client) whose
// public key its mac1 was made with; every later message of the session is followed by its
// receiver index, which names the side that chose it. The relay learns the two indexes of
// a session from the initiation and the response it forwarded, so a session it did not
// see start cannot pass it (the client handshakes again through the relay when it moves
// a session there).
//
// A message is forwarded only from the address the session's other side used, so a
// stranger who guesses an index cannot inject into a session or redirect it. Sessions
// expire (15 s for an unanswered initiation, 180 s without traffic, WireGuard's own limit)
// and the table is bounded, so a flood of initiations costs memory only up to the bound.
//
// Sans-IO: bytes, the sender and the current time in, the destination out. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/netip.h"
#include "wireguard/noise/cookie.h"

namespace norvan::relay {

using Key = std::array<uint8_t, 32>;

struct SitePeer {
  int64_t siteId = 0;
  Key publicKey{};
  AddrPort endpoint;
};

struct RelayStats {
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  std::map<int64_t, uint64_t> forwardedBySite;  // both directions; client-to-client under 0
  std::size_t sessions = 0;                     // indexes followed now
};

class RelayTable {
 public:
  struct Options {
    Duration pendingTTL = std::chrono::seconds(15);
    Duration sessionTTL = std::chrono::seconds(180);
    std::size_t maxIndexes = 1 << 16;
  };

  RelayTable() : RelayTable(Options{}) {}
  explicit RelayTable(Options options) : options_(options) {}

  // The sites (by key, with their endpoints) and the clients' keys the relay serves.
  void SetPeers(const std::vector<SitePeer>& sites, const std::vector<Key>& clients);

  // Where the datagram from `from` goes; nullopt drops it.
  std::optional<AddrPort> Route(std::span<const uint8_t> datagram, const AddrPort& from, MonoTime now);

  RelayStats Stats() const;

 private:
  // One index of a session: the address of the side that chose it (messages to the index go
  // there) and the address of the side allowed to send to it.
  struct IndexEntry {
    AddrPort owner;
    AddrPort peer;
    int64_t siteId = 0;
    bool confirmed = false;  // the handshake completed through the relay
    MonoTime expires;
    std::optional<uint32_t> sibling;  // the other side's index of the session
  };
  struct Checker {
    int64_t siteId = 0;  // 0 for a client
    Key key{};
    wg::noise::CookieChecker mac1;
  };

  std::optional<AddrPort> routeInitiation(std::span<const uint8_t> m, const AddrPort& from, MonoTime now);
  std::optional<AddrPort> routeResponse(std::span<const uint8_t> m, const AddrPort& from, MonoTime now);
  std::optional<AddrPort> followIndex(uint32_t index, const AddrPort& from, MonoTime now, bool refresh);
  bool remember(uint32_t index, IndexEntry entry, MonoTime now);
  void sweep(MonoTime now);
  void count(int64_t siteId);

  const Options options_;
  std::vector<std::unique_ptr<Checker>> sites_;
  std::vector<std::unique_ptr<Checker>> clients_;
  std::map<int64_t, AddrPort> siteEndpoints_;
  std::map<Key, AddrPort> clientAddresses_;  // learned from the responses sent to them
  std::unordered_map<uint32_t, IndexEntry> indexes_;
  MonoTime nextSweep_{};
  RelayStats stats_;
};

}  // namespace norvan::relay
