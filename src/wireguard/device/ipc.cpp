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

Status requireTrue(std::string_view value, std::string_view what) {
  if (value != "true") return Fail(invalid(fmt::format("failed to {}, invalid value: {}", what, value)));
  return {};
}

// ---- device keys (before the first public_key line); configMu_ is held ----

Status setPrivateKey(Device::Impl& d, std::string_view value) {
  auto sk = crypto::SecretFromHex(value);
  if (!sk) return Fail(invalid("failed to set private_key: invalid key"));
  d.setPrivateKeyLocked(*sk);
  return {};
}

Status setListenPort(Device::Impl& d, std::string_view value) {
  auto port = parseNumber<uint16_t>(value);
  if (!port) return Fail(invalid(fmt::format("failed to parse listen_port: {}", gofmt::Quote(value))));
  if (d.bind_.SharesSocket()) {
    // The socket is its owner's; closing and reopening the bind would change nothing.
    d.log_.Verbosef("UAPI: Ignoring listen_port {}: the bind's socket is shared", *port);
    return {};
  }
  d.listenPort_ = *port;
  if (d.isUp() && *port != 0 && *port != d.actualPort_.load()) {
    d.closeBindLocked();
    if (auto st = d.openBindLocked(); !st) {
      return Fail(MakeIpcError(IpcErrorCode::PortInUse, fmt::format("failed to set listen_port: {}", st.error())));
    }
  }
  return {};
}

Status setFwmark(Device::Impl& d, std::string_view value) {
  auto mark = value.empty() ? std::optional<uint32_t>(0) : parseNumber<uint32_t>(value);
  if (!mark) return Fail(invalid(fmt::format("invalid fwmark: {}", gofmt::Quote(value))));
  d.fwmark_ = *mark;
  if (d.bindOpen_) {
    if (auto st = d.bind_.SetMark(*mark); !st) {
      return Fail(MakeIpcError(IpcErrorCode::PortInUse, fmt::format("failed to update fwmark: {}", st.error())));
    }
  }
  return {};
}

Status replacePeers(Device::Impl& d, std::string_view value) {
  if (auto st = requireTrue(value, "set replace_peers"); !st) return st;
  d.removeAllPeersLocked();
  return {};
}

// ---- peer keys (after a public_key line) ----
// Each checks its value first, so that a bad line fails the same whether or not it names a
// dummy, and then leaves a dummy alone.

Status setUpdateOnly(Device::Impl& d, PeerLines& p, std::string_view value) {
  if (auto st = requireTrue(value, "set update only"); !st) return st;
  if (p.created && !p.dummy) {
    d.removePeerLocked(p.peer);
    p.dummy = true;
  }
  return {};
}

Status setRemove(Device::Impl& d, PeerLines& p, std::string_view value) {
  if (auto st = requireTrue(value, "set remove"); !st) return st;
  if (!p.dummy) d.removePeerLocked(p.peer);
  p.dummy = true;
  return {};
}

Status setPresharedKey(Device::Impl&, PeerLines& p, std::string_view value) {
  auto psk = crypto::SecretFromHex(value);
  if (!psk) return Fail(invalid("failed to set preshared key: invalid key"));
  if (p.dummy) return {};
  std::lock_guard peerLock(p.peer->mu);
  p.peer->session.SetPresharedKey(*psk);
  return {};
}

Status setEndpoint(Device::Impl& d, PeerLines& p, std::string_view value) {
  auto ep = d.bind_.ParseEndpoint(value);
  if (!ep) return Fail(invalid(fmt::format("failed to set endpoint {}: {}", value, ep.error())));
  if (p.dummy) return {};
  std::lock_guard peerLock(p.peer->mu);
  if (!p.created && p.peer->endpoint.IsValid() && !(p.peer->endpoint == *ep) && p.peer->session.keypairs().current) {
    p.endpointMoved = true;
    p.peer->session.PathMoved();
  }
  p.peer->endpoint = *ep;
  return {};
}

Status setPersistentKeepalive(Device::Impl&, PeerLines& p, std::string_view value) {
  auto secs = parseNumber<uint16_t>(value);
  if (!secs) return Fail(invalid(fmt::format("failed to set persistent keepalive interval: {}", gofmt::Quote(value))));
  if (p.dummy) return {};
  std::lock_guard peerLock(p.peer->mu);
  p.keepaliveTurnedOn = p.peer->session.PersistentKeepalive() == 0 && *secs != 0;
  p.peer->session.SetPersistentKeepalive(*secs);
  return {};
}

Status replaceAllowedIPs(Device::Impl& d, PeerLines& p, std::string_view value) {
  if (auto st = requireTrue(value, "replace allowedips"); !st) return st;
  if (p.dummy) return {};
  std::unique_lock routes(d.routesMu_);
  d.allowedIPs_.RemoveByOwner(p.peer.get());
  return {};
}

Status addAllowedIP(Device::Impl& d, PeerLines& p, std::string_view value) {
  auto prefix = Prefix::Parse(value);
  if (!prefix) return Fail(invalid(fmt::format("failed to set allowed ip: invalid CIDR address: {}", value)));
  if (p.dummy) return {};
  std::unique_lock routes(d.routesMu_);
  d.allowedIPs_.Insert(*prefix, p.peer.get());
  return {};
}

Status checkProtocolVersion(Device::Impl&, PeerLines&, std::string_view value) {
  if (value != "1") return Fail(invalid(fmt::format("invalid protocol version: {}", value)));
  return {};
}

using DeviceKeyHandler = Status (*)(Device::Impl&, std::string_view);
using PeerKeyHandler = Status (*)(Device::Impl&, PeerLines&, std::string_view);

constexpr std::pair<std::string_view, DeviceKeyHandler> kDeviceKeys[] = {
    {"private_key", setPrivateKey},
    {"listen_port", setListenPort},
    {"fwmark", setFwmark},
    {"replace_peers", replacePeers},
};

constexpr std::pair<std::string_view, PeerKeyHandler> kPeerKeys[] = {
    {"update_only", setUpdateOnly},
    {"remove", setRemove},
    {"preshared_key", setPresharedKey},
    {"endpoint", setEndpoint},
    {"persistent_keepalive_interval", setPersistentKeepalive},
    {"replace_allowed_ips", replaceAllowedIPs},
    {"allowed_ip", addAllowedIP},
    {"protocol_version", checkProtocolVersion},
};

template <class Handler, std::size_t N>
Handler handlerFor(const std::pair<std::string_view, Handler> (&table)[N], std::string_view key) {
  for (const auto& [name, handler] : table) {
    if (name == key) return handler;
  }
  return nullptr;
}

// A public_key line: the peer the next lines apply to, created when it is new.
Status beginPeer(Device::Impl& d, std::optional<PeerLines>& current, std::string_view value) {
  auto pub = crypto::KeyFromHex(value);
  if (!pub) return Fail(invalid("failed to get peer by public key: invalid key"));
  current = PeerLines{};
  auto id = d.identity();
  if (id && id->publicKey == *pub) {
    current->dummy = true;  // ourselves: accepted and ignored
    return {};
  }
  current->peer = d.lookupPeer(*pub);
  if (!current->peer) {
    current->peer = d.newPeerLocked(*pub);
    current->created = true;
  }
  return {};
}

// What the end of a peer's lines sets off.
void finishPeer(Device::Impl& d, const std::optional<PeerLines>& current) {
  if (!current || current->dummy || !d.isUp()) return;
  if (current->keepaliveTurnedOn) d.requestFlush(current->peer, true);
  // A session moved to another path (a relay, a LAN address) handshakes there at once:
  // the new path proves itself, and a relay on it learns the session, which it can only
  // follow from a handshake it forwarded.
  if (current->endpointMoved) d.requestInitiation(current->peer);
}

Status applyLine(Device::Impl& d, std::optional<PeerLines>& current, std::string_view key, std::string_view value) {
  if (key == "public_key") {
    finishPeer(d, current);
    return beginPeer(d, current, value);
  }
  if (!current) {
    auto handler = handlerFor(kDeviceKeys, key);
    if (!handler) return Fail(invalid(fmt::format("invalid UAPI device key: {}", key)));
    return handler(d, value);
  }
  auto handler = handlerFor(kPeerKeys, key);
  if (!handler) return Fail(invalid(fmt::format("invalid UAPI peer key: {}", key)));
  return handler(d, *current, value);
}

}  // namespace

Status Device::Impl::ipcSet(std::string_view text) {
  std::lock_guard lock(configMu_);
  if (IsClosed()) return Fail(MakeIpcError(IpcErrorCode::IO, "device closed"));
  std::optional<PeerLines> current;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;  // a blank line ends the transaction
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(MakeIpcError(IpcErrorCode::Protocol, fmt::format("failed to parse line {}", gofmt::Quote(line))));
    }
    if (auto st = applyLine(*this, current, line.substr(0, eq), line.substr(eq + 1)); !st) return st;
  }
  finishPeer(*this, current);
  return {};
}

Result<std::string> Device::Impl::ipcGet() {
  std::lock_guard lock(configMu_);
  std::string out;
  auto line = [&](std::string_view key, const auto& value) { fmt::format_to(std::back_inserter(out), "{}={}\n", key, value); };

  if (auto id = identity()) line("private_key", crypto::KeyToHex(id->privateKey.span()));
  if (uint16_t port = isUp() ? actualPort_.load() : listenPort_; port != 0) line("listen_port", port);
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
