#include "device/nat.h"

#include <cstring>
#include <optional>

#include "device/ip_packet.h"
#include "logger/logger.h"

namespace norvan::device {
namespace {

constexpr std::size_t kSourceAt = 12;
constexpr std::size_t kDestAt = 16;
constexpr auto kRefreshInterval = std::chrono::seconds(1);

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m') over the two 16-bit words of an IPv4 address.
uint16_t patchChecksum(uint16_t sum, const uint8_t* oldAddr, const uint8_t* newAddr) {
  uint32_t s = static_cast<uint16_t>(~sum);
  for (int i = 0; i < 4; i += 2) {
    s += static_cast<uint16_t>(~load16(oldAddr + i));
    s += load16(newAddr + i);
  }
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Only the first fragment (offset 0) carries the transport header; in later fragments the
// bytes at the transport checksum's place are payload and must not be touched.
bool isFirstFragment(std::span<const uint8_t> p) { return (load16(p.data() + 6) & 0x1fff) == 0; }

bool rewriteAddress(std::span<uint8_t> p, std::size_t at, const IPAddr& address) {
  if (!address.Is4() || p.size() < kIPv4HeaderMin || IPVersion(p) != 4) return false;
  const uint8_t* newAddr = address.V4Bytes();
  if (std::memcmp(p.data() + at, newAddr, 4) == 0) return false;
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (ihl < kIPv4HeaderMin || ihl > p.size()) return false;

  uint8_t* oldAddr = p.data() + at;
  store16(p.data() + 10, patchChecksum(load16(p.data() + 10), oldAddr, newAddr));
  if (isFirstFragment(p)) {
    uint8_t proto = p[9];
    if (proto == kProtoTCP && p.size() >= ihl + 20) {
      uint8_t* sum = p.data() + ihl + 16;
      store16(sum, patchChecksum(load16(sum), oldAddr, newAddr));
    } else if (proto == kProtoUDP && p.size() >= ihl + kUDPHeaderSize) {
      uint8_t* sum = p.data() + ihl + 6;
      uint16_t old = load16(sum);
      if (old != 0) {
        uint16_t patched = patchChecksum(old, oldAddr, newAddr);
        // A computed zero is sent as all ones: zero would mean "no checksum".
        store16(sum, patched == 0 ? 0xffff : patched);
      }
    }
  }
  std::memcpy(oldAddr, newAddr, 4);
  return true;
}

struct Ports {
  uint8_t proto;
  uint16_t src;
  uint16_t dst;
};

std::optional<Ports> portsOf(std::span<const uint8_t> p) {
  if (p.size() < kIPv4HeaderMin || IPVersion(p) != 4) return std::nullopt;
  uint8_t proto = p[9];
  if (proto != kProtoTCP && proto != kProtoUDP) return std::nullopt;
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  if (ihl < kIPv4HeaderMin || p.size() < ihl + 4 || !isFirstFragment(p)) return std::nullopt;
  return Ports{proto, load16(p.data() + ihl), load16(p.data() + ihl + 2)};
}

}  // namespace

bool FixIPv4Source(std::span<uint8_t> packet, const IPAddr& address) {
  return rewriteAddress(packet, kSourceAt, address);
}

bool FixIPv4Dest(std::span<uint8_t> packet, const IPAddr& address) {
  return rewriteAddress(packet, kDestAt, address);
}

bool IPv4SourceEquals(std::span<const uint8_t> packet, const IPAddr& address) {
  return address.Is4() && packet.size() >= 16 && IPVersion(packet) == 4 &&
         std::memcmp(packet.data() + kSourceAt, address.V4Bytes(), 4) == 0;
}

bool ExitNodeNAT::FixOutboundSource(std::span<uint8_t> packet, const IPAddr& address) {
  if (!FixIPv4Source(packet, address)) return false;
  auto ports = portsOf(packet);
  if (!ports) return true;
  bool isNew = false;
  {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Now();
    auto [it, inserted] = seen_.try_emplace(key(ports->proto, ports->src), now);
    if (!inserted) {
      if (now - it->second < kRefreshInterval) return true;
      it->second = now;
    } else {
      isNew = true;
      pruneLocked(now);
    }
  }
  if (isNew) logger::Debug("ExitNodeNAT: corrected outbound source for proto={} port={}", ports->proto, ports->src);
  return true;
}

bool ExitNodeNAT::FixInboundDest(std::span<uint8_t> packet, const IPAddr& address) {
  auto ports = portsOf(packet);
  if (!ports) return false;
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key(ports->proto, ports->dst));
    if (it == seen_.end()) return false;
    MonoTime now = clock_.Now();
    Duration age = now - it->second;
    if (age > kExitNodeNATEntryMaxAge) {
      seen_.erase(it);
    } else {
      if (age >= kRefreshInterval) it->second = now;
      return FixIPv4Dest(packet, address);
    }
  }
  logger::Warn(
      "ExitNodeNAT: entry for proto={} port={} expired before a reply arrived on it - that flow's replies will be "
      "dropped by the OS from here on",
      ports->proto, ports->dst);
  return false;
}

void ExitNodeNAT::pruneLocked(MonoTime now) {
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > kExitNodeNATEntryMaxAge; });
}

std::size_t ExitNodeNAT::FlowCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::unique_ptr<ExitNodeNAT> NewExitNodeNAT(const Clock& clock) { return std::make_unique<ExitNodeNAT>(clock); }

}  // namespace norvan::device
