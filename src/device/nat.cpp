/*
 * Rewrites the source or destination address of IPv4 packets in place and keeps a table of the
 * flows whose source it changed. An outbound packet goes through rewriteAddress first and, if that
 * changed it, its protocol and local port are put into seen_. A reply is rewritten when its
 * destination port finds a live entry there. The table is used under mu_, and log lines are
 * written after the lock is released.
 */
#include "device/nat.h"

#include <cstring>
#include <optional>

#include "logger/logger.h"
#include "packet/checksum.h"
#include "packet/headers.h"

namespace norvan::device {
namespace {

namespace ipv4 = packet::ipv4;
using packet::Load16;
using packet::Store16;

// An entry's time moves at most once per interval: with packets at 0 s, 0.4 s and 1.2 s it is set
// at 0 and again at 1.2.
constexpr auto kRefreshInterval = std::chrono::seconds(1);

// The checksum at `at` patched for the address at `addr` becoming `newAddr`.
void patchChecksum(std::span<uint8_t> p, std::size_t at, const uint8_t* addr, const uint8_t* newAddr) {
  const uint16_t old = Load16(p.data() + at);
  Store16(p.data() + at, packet::ChecksumUpdate(old, {addr, ipv4::kAddressLen}, {newAddr, ipv4::kAddressLen}));
}

// `at` is the offset of the address in the IP header. False means the packet was left untouched,
// because it does not qualify or already has the address.
bool rewriteAddress(std::span<uint8_t> p, std::size_t at, const IPAddr& address) {
  auto ip = packet::IPHeader::Parse(p);
  if (!address.Is4() || !ip || !ip->Is4()) return false;
  const uint8_t* newAddr = address.V4Bytes();
  uint8_t* oldAddr = p.data() + at;
  if (std::memcmp(oldAddr, newAddr, ipv4::kAddressLen) == 0) return false;
  const std::size_t ihl = ip->HeaderLen();
  if (ihl == 0) return false;

  // The checksums are patched while the packet still holds the old address, because oldAddr points
  // into it. Copying the new address first would make the update a no-op and leave them stale.
  patchChecksum(p, ipv4::kChecksum, oldAddr, newAddr);
  // Only the first fragment carries the transport header; in later fragments the bytes at
  // the transport checksum's place are payload and must not be touched.
  if (ip->HasTransportHeader()) {
    // TCP and UDP checksums cover the IP addresses through the pseudo-header, so they must follow
    // the rewrite. The length tests keep the patch inside the packet.
    const std::size_t transport = ip->Transport().size();
    if (ip->Protocol() == packet::kProtoTCP && transport >= packet::tcp::kMinHeaderLen) {
      patchChecksum(p, ihl + packet::tcp::kChecksum, oldAddr, newAddr);
    } else if (ip->Protocol() == packet::kProtoUDP && transport >= packet::udp::kHeaderLen) {
      const std::size_t sum = ihl + packet::udp::kChecksum;
      // A zero UDP checksum means "none" and stays so; a computed zero is sent as all ones.
      if (Load16(p.data() + sum) != 0) {
        patchChecksum(p, sum, oldAddr, newAddr);
        if (Load16(p.data() + sum) == 0) Store16(p.data() + sum, 0xffff);
      }
    }
  }
  std::memcpy(oldAddr, newAddr, ipv4::kAddressLen);
  return true;
}

struct Ports {
  uint8_t proto;
  uint16_t src;
  uint16_t dst;
};

std::optional<Ports> portsOf(std::span<const uint8_t> p) {
  auto ip = packet::IPHeader::Parse(p);
  if (!ip || !ip->Is4()) return std::nullopt;
  const uint8_t proto = ip->Protocol();
  if (proto != packet::kProtoTCP && proto != packet::kProtoUDP) return std::nullopt;
  auto ports = packet::PortsOf(ip->Transport());
  if (!ports || !ip->HasTransportHeader()) return std::nullopt;
  return Ports{proto, ports->source, ports->destination};
}

}  // namespace

bool FixIPv4Source(std::span<uint8_t> packet, const IPAddr& address) {
  return rewriteAddress(packet, ipv4::kSource, address);
}

bool FixIPv4Dest(std::span<uint8_t> packet, const IPAddr& address) {
  return rewriteAddress(packet, ipv4::kDestination, address);
}

bool IPv4SourceEquals(std::span<const uint8_t> packet, const IPAddr& address) {
  return address.Is4() && packet.size() >= ipv4::kSource + ipv4::kAddressLen && packet::Version(packet) == 4 &&
         std::memcmp(packet.data() + ipv4::kSource, address.V4Bytes(), ipv4::kAddressLen) == 0;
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
      // Pruning scans the whole table, so it is done when a flow is added, not per packet. Until
      // then, or until a reply hits them, expired entries stay and FlowCount counts them.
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
    // The reply's destination port is the source port recorded on the way out: TCP (6) with port
    // 50000 gives 6 * 65536 + 50000 = 443216 both times.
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
