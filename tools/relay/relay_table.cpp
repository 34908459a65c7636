/*
 * Picks the destination for each relayed WireGuard datagram and keeps the session state that
 * choice needs. Route sorts messages by type and exact or minimum size: initiations are matched by
 * mac1 against the keys from SetPeers, while the other types are looked up in indexes_. An
 * initiation stores the sender's index, its response stores the second index and links the two,
 * and transport messages then extend both. A client can be reached by a new initiation only after
 * a response to it has passed through, since that fills clientAddresses_. Any path that yields no
 * destination counts as dropped.
 */
#include "relay/relay_table.h"

#include <algorithm>
#include <cstring>

#include "wireguard/noise/constants.h"

namespace norvan::relay {
namespace {

constexpr std::size_t kTransportMin = 32;  // header and tag: a keepalive

uint32_t loadIndex(std::span<const uint8_t> m, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, m.data() + at, 4);  // only compared with indexes read the same way
  return v;
}

// The message type of a datagram with WireGuard's header (type byte, three zero bytes).
int messageType(std::span<const uint8_t> m) {
  // Zero matches none of the message types, so short or foreign datagrams fall to the default case
  // in Route and are dropped.
  if (m.size() < 4 || m[1] != 0 || m[2] != 0 || m[3] != 0) return 0;
  return m[0];
}

}  // namespace

// Checkers whose id and key are unchanged are kept, so a repeated call with the same peers does
// not run Init again. Endpoints are replaced outright, but entries in indexes_ keep the addresses
// they were created with.
void RelayTable::SetPeers(const std::vector<SitePeer>& sites, const std::vector<Key>& clients) {
  auto rebuild = [](std::vector<std::unique_ptr<Checker>>& list, int64_t id, const Key& key) {
    for (auto& c : list) {
      if (c->key == key && c->siteId == id) return;
    }
    auto c = std::make_unique<Checker>();
    c->siteId = id;
    c->key = key;
    c->mac1.Init(key);
    list.push_back(std::move(c));
  };
  std::erase_if(sites_, [&](const std::unique_ptr<Checker>& c) {
    return std::none_of(sites.begin(), sites.end(),
                        [&](const SitePeer& s) { return s.siteId == c->siteId && s.publicKey == c->key; });
  });
  siteEndpoints_.clear();
  for (const auto& s : sites) {
    rebuild(sites_, s.siteId, s.publicKey);
    siteEndpoints_[s.siteId] = s.endpoint;
  }
  std::erase_if(clients_, [&](const std::unique_ptr<Checker>& c) {
    return std::find(clients.begin(), clients.end(), c->key) == clients.end();
  });
  for (const auto& k : clients) rebuild(clients_, 0, k);
}

std::optional<AddrPort> RelayTable::Route(std::span<const uint8_t> m, const AddrPort& from, MonoTime now) {
  // Sweeping at most once a second avoids walking the whole table for each datagram. Lookups
  // therefore test expiry themselves, as an entry can outlive its time until the next sweep.
  if (now >= nextSweep_) {
    sweep(now);
    nextSweep_ = now + std::chrono::seconds(1);
  }
  std::optional<AddrPort> to;
  switch (messageType(m)) {
    case wg::noise::kMessageInitiation:
      if (m.size() == wg::noise::kInitiationSize) to = routeInitiation(m, from, now);
      break;
    case wg::noise::kMessageResponse:
      if (m.size() == wg::noise::kResponseSize) to = routeResponse(m, from, now);
      break;
    case wg::noise::kMessageCookieReply:
      // A cookie reply carries its receiver index at byte 4, like transport data, but does not
      // extend the session.
      if (m.size() == wg::noise::kCookieReplySize) to = followIndex(loadIndex(m, 4), from, now, false);
      break;
    case wg::noise::kMessageTransport:
      if (m.size() >= kTransportMin) to = followIndex(loadIndex(m, 4), from, now, true);
      break;
    default:
      break;
  }
  if (!to) ++stats_.dropped;
  return to;
}

std::optional<AddrPort> RelayTable::routeInitiation(std::span<const uint8_t> m, const AddrPort& from, MonoTime now) {
  uint32_t sender = loadIndex(m, 4);
  for (const auto& site : sites_) {
    if (!site->mac1.CheckMac1(m)) continue;
    auto endpoint = siteEndpoints_.find(site->siteId);
    if (endpoint == siteEndpoints_.end()) return std::nullopt;
    if (endpoint->second == from) return std::nullopt;  // a site cannot relay to itself
    if (!remember(sender, {from, endpoint->second, site->siteId, false, now + options_.pendingTTL, std::nullopt}, now)) {
      return std::nullopt;
    }
    count(site->siteId);
    return endpoint->second;
  }
  // A site starting a session with a client: the client must have completed one through
  // the relay before, which is how its address is known.
  for (const auto& client : clients_) {
    if (!client->mac1.CheckMac1(m)) continue;
    auto address = clientAddresses_.find(client->key);
    if (address == clientAddresses_.end() || address->second == from) return std::nullopt;
    int64_t siteId = 0;
    // The sender's address is the only clue to its site. No match leaves 0, and if sites share an
    // endpoint the highest id wins, as the map iterates in ascending order.
    for (const auto& [id, ep] : siteEndpoints_) {
      if (ep == from) siteId = id;
    }
    if (!remember(sender, {from, address->second, siteId, false, now + options_.pendingTTL, std::nullopt}, now)) {
      return std::nullopt;
    }
    count(siteId);
    return address->second;
  }
  return std::nullopt;
}

// Completes the pair. If a client's initiation stored index 7 and the site answers with sender 9
// and receiver 7, entry 7 gets sibling 9 and the session lifetime, and entry 9 is added with the
// site as owner and the client as peer. Transport data to 9 then goes to the site, and data to 7
// to the client.
std::optional<AddrPort> RelayTable::routeResponse(std::span<const uint8_t> m, const AddrPort& from, MonoTime now) {
  uint32_t sender = loadIndex(m, 4);
  uint32_t receiver = loadIndex(m, 8);
  auto initiation = indexes_.find(receiver);
  if (initiation == indexes_.end() || initiation->second.peer != from || initiation->second.expires <= now) {
    return std::nullopt;
  }
  IndexEntry& init = initiation->second;
  // The response's mac1 is made with the initiator's key: a client's is how the relay
  // learns where that client is.
  for (const auto& client : clients_) {
    if (client->mac1.CheckMac1(m)) clientAddresses_[client->key] = init.owner;
  }
  init.confirmed = true;
  init.expires = now + options_.sessionTTL;
  init.sibling = sender;
  IndexEntry response{from, init.owner, init.siteId, true, now + options_.sessionTTL, receiver};
  // Copied before remember, which writes to the map that init refers into and would overwrite that
  // entry if both sides chose the same index.
  AddrPort to = init.owner;
  int64_t siteId = init.siteId;
  if (!remember(sender, response, now)) return std::nullopt;
  count(siteId);
  return to;
}

std::optional<AddrPort> RelayTable::followIndex(uint32_t index, const AddrPort& from, MonoTime now, bool refresh) {
  auto it = indexes_.find(index);
  if (it == indexes_.end() || it->second.peer != from || it->second.expires <= now) return std::nullopt;
  IndexEntry& e = it->second;
  if (refresh && e.confirmed) {
    // Traffic either way keeps the whole session.
    e.expires = now + options_.sessionTTL;
    if (e.sibling) {
      if (auto other = indexes_.find(*e.sibling); other != indexes_.end()) other->second.expires = e.expires;
    }
  }
  count(e.siteId);
  return e.owner;
}

bool RelayTable::remember(uint32_t index, IndexEntry entry, MonoTime now) {
  // Replacing an existing index does not grow the table, so only new ones are held to the bound. A
  // full table is swept at once, and the new index is refused if nothing had expired.
  if (!indexes_.contains(index) && indexes_.size() >= options_.maxIndexes) {
    sweep(now);
    if (indexes_.size() >= options_.maxIndexes) return false;
  }
  indexes_[index] = entry;
  return true;
}

void RelayTable::sweep(MonoTime now) {
  std::erase_if(indexes_, [&](const auto& e) { return e.second.expires <= now; });
}

void RelayTable::count(int64_t siteId) {
  ++stats_.forwarded;
  ++stats_.forwardedBySite[siteId];
}

// A completed handshake adds two to sessions, one per index, and expired entries count until they
// are swept.
RelayStats RelayTable::Stats() const {
  RelayStats s = stats_;
  s.sessions = indexes_.size();
  return s;
}

}  // namespace norvan::relay
