// The configuration text: "set" lines applied in order (device keys first, then a
// public_key line per peer followed by that peer's keys), and the "get" listing. Keys are
// lower-case hex; errors carry the protocol's errno.
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/device/device_impl.h"

namespace norvan::wg::device {
namespace {

Error invalid(std::string text) { return MakeIpcError(IpcErrorCode::Invalid, std::move(text)); }

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The peer a run of peer lines applies to. A dummy stands for a peer that must not be
// changed: one named by update_only that does not exist, one just removed, or our own key.
struct PeerLines {
  std::shared_ptr<Peer> peer;
  bool created = false;
  bool dummy = false;
  bool keepaliveTurnedOn = false;
  bool endpointMoved = false;
};

}  // namespace

Status Device::Impl::ipcSet(std::string_view text) {
  std::lock_guard lock(configMu_);
  if (closed_) return Fail(MakeIpcError(IpcErrorCode::IO, "device closed"));
  std::optional<PeerLines> current;

  auto finishPeer = [&] {
    if (!current || current->dummy) return;
    if (current->keepaliveTurnedOn && up_) requestFlush(current->peer, true);
    // A session moved to another path (a relay, a LAN address) handshakes there at once:
    // the new path proves itself, and a relay on it learns the session, which it can only
    // follow from a handshake it forwarded.
    if (current->endpointMoved && up_) requestInitiation(current->peer);
  };

  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;  // a blank line ends the transaction
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(MakeIpcError(IpcErrorCode::Protocol, fmt::format("failed to parse line {}", gofmt::Quote(line))));
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      finishPeer();
      auto pub = crypto::KeyFromHex(value);
      if (!pub) return Fail(invalid("failed to get peer by public key: invalid key"));
      current = PeerLines{};
      auto id = identity();
      if (id && id->publicKey == *pub) {
        current->dummy = true;  // ourselves: accepted and ignored
        continue;
      }
      current->peer = lookupPeer(*pub);
      if (!current->peer) {
        current->peer = newPeerLocked(*pub);
        current->created = true;
      }
      continue;
    }

    if (!current) {  // device keys
      if (key == "private_key") {
        auto sk = crypto::SecretFromHex(value);
        if (!sk) return Fail(invalid("failed to set private_key: invalid key"));
        setPrivateKeyLocked(*sk);
      } else if (key == "listen_port") {
        auto port = parseNumber<uint16_t>(value);
        if (!port) return Fail(invalid(fmt::format("failed to parse listen_port: {}", gofmt::Quote(value))));
        if (bind_.SharesSocket()) {
          // The socket is its owner's; closing and reopening the bind would change nothing.
          log_.Verbosef("UAPI: Ignoring listen_port {}: the bind's socket is shared", *port);
          continue;
        }
        listenPort_ = *port;
        if (up_ && *port != 0 && *port != actualPort_.load()) {
          closeBindLocked();
          if (auto st = openBindLocked(); !st) {
            return Fail(MakeIpcError(IpcErrorCode::PortInUse, fmt::format("failed to set listen_port: {}", st.error())));
          }
        }
      } else if (key == "fwmark") {
        auto mark = value.empty() ? std::optional<uint32_t>(0) : parseNumber<uint32_t>(value);
        if (!mark) return Fail(invalid(fmt::format("invalid fwmark: {}", gofmt::Quote(value))));
        fwmark_ = *mark;
        if (bindOpen_) {
          if (auto st = bind_.SetMark(*mark); !st) {
            return Fail(MakeIpcError(IpcErrorCode::PortInUse, fmt::format("failed to update fwmark: {}", st.error())));
          }
        }
      } else if (key == "replace_peers") {
        if (value != "true") return Fail(invalid(fmt::format("failed to set replace_peers, invalid value: {}", value)));
        removeAllPeersLocked();
      } else {
        return Fail(invalid(fmt::format("invalid UAPI device key: {}", key)));
      }
      continue;
    }

    // Peer keys.
    PeerLines& p = *current;
    if (key == "update_only") {
      if (value != "true") return Fail(invalid(fmt::format("failed to set update only, invalid value: {}", value)));
      if (p.created && !p.dummy) {
        removePeerLocked(p.peer);
        p.dummy = true;
      }
    } else if (key == "remove") {
      if (value != "true") return Fail(invalid(fmt::format("failed to set remove, invalid value: {}", value)));
      if (!p.dummy) removePeerLocked(p.peer);
      p.dummy = true;
    } else if (key == "preshared_key") {
      auto psk = crypto::SecretFromHex(value);
      if (!psk) return Fail(invalid("failed to set preshared key: invalid key"));
      if (p.dummy) continue;
      std::lock_guard peerLock(p.peer->mu);
      p.peer->session.SetPresharedKey(*psk);
    } else if (key == "endpoint") {
      auto ep = bind_.ParseEndpoint(value);
      if (!ep) return Fail(invalid(fmt::format("failed to set endpoint {}: {}", value, ep.error())));
      if (p.dummy) continue;
      std::lock_guard peerLock(p.peer->mu);
      if (!p.created && p.peer->endpoint.IsValid() && !(p.peer->endpoint == *ep) &&
          p.peer->session.keypairs().current) {
        p.endpointMoved = true;
        p.peer->session.PathMoved();
      }
      p.peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto secs = parseNumber<uint16_t>(value);
      if (!secs) {
        return Fail(invalid(fmt::format("failed to set persistent keepalive interval: {}", gofmt::Quote(value))));
      }
      if (p.dummy) continue;
      std::lock_guard peerLock(p.peer->mu);
      p.keepaliveTurnedOn = p.peer->session.PersistentKeepalive() == 0 && *secs != 0;
      p.peer->session.SetPersistentKeepalive(*secs);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Fail(invalid(fmt::format("failed to replace allowedips, invalid value: {}", value)));
      if (p.dummy) continue;
      std::unique_lock routes(routesMu_);
      allowedIPs_.RemoveByOwner(p.peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = Prefix::Parse(value);
      if (!prefix) return Fail(invalid(fmt::format("failed to set allowed ip: invalid CIDR address: {}", value)));
      if (p.dummy) continue;
      std::unique_lock routes(routesMu_);
      allowedIPs_.Insert(*prefix, p.peer.get());
    } else if (key == "protocol_version") {
      if (value != "1") return Fail(invalid(fmt::format("invalid protocol version: {}", value)));
    } else {
      return Fail(invalid(fmt::format("invalid UAPI peer key: {}", key)));
    }
  }
  finishPeer();
  return {};
}

Result<std::string> Device::Impl::ipcGet() {
  std::lock_guard lock(configMu_);
  std::string out;
  auto line = [&](std::string_view key, const auto& value) { fmt::format_to(std::back_inserter(out), "{}={}\n", key, value); };

  if (auto id = identity()) line("private_key", crypto::KeyToHex(id->privateKey.span()));
  if (uint16_t port = up_ ? actualPort_.load() : listenPort_; port != 0) line("listen_port", port);
  if (fwmark_ != 0) line("fwmark", fwmark_);

  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock peersLock(peersMu_);
    peers = peerOrder_;
  }
  std::map<Peer*, std::vector<Prefix>> ranges;
  {
    std::shared_lock routes(routesMu_);
    allowedIPs_.ForEach([&](const Prefix& p, Peer* owner) { ranges[owner].push_back(p); });
  }
  for (auto& peer : peers) {
    std::lock_guard peerLock(peer->mu);
    line("public_key", crypto::KeyToHex(peer->publicKey));
    line("preshared_key", crypto::KeyToHex(peer->session.PresharedKey().span()));
    line("protocol_version", 1);
    if (peer->endpoint.IsValid()) line("endpoint", peer->endpoint.DstToString());
    int64_t sec = 0, nsec = 0;
    if (auto t = peer->session.LastHandshake()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    line("last_handshake_time_sec", sec);
    line("last_handshake_time_nsec", nsec);
    line("tx_bytes", peer->txBytes.load());
    line("rx_bytes", peer->rxBytes.load());
    line("persistent_keepalive_interval", peer->session.PersistentKeepalive());
    for (const Prefix& p : ranges[peer.get()]) line("allowed_ip", p.ToString());
  }
  return out;
}

}  // namespace norvan::wg::device
