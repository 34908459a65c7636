/*
 * Cuts large TCP packets into ordinary ones on the way in from the kernel and joins ordinary ones
 * on the way out. Inbound, SplitOffloaded gets the number of pieces from SegmentCount and writes a
 * window of them; it keeps no state, so the caller repeats the call with a higher `first` until
 * that count is reached. Outbound, PlanCoalesce only records indexes and sizes, and
 * CoalescedHeaders then builds the shared header from the same, unchanged batch. Both directions
 * take header lengths from tcpHeaders; parseTcp adds stricter checks on top.
 */
#include "tun/offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "packet/checksum.h"
#include "packet/headers.h"

namespace norvan::tun::offload {
namespace {

using packet::ChecksumAdd;
using packet::ChecksumFold;
using packet::Load16;
using packet::Load32;
using packet::Store16;
using packet::Store32;
namespace ipv4 = packet::ipv4;
namespace ipv6 = packet::ipv6;
namespace tcp = packet::tcp;

// Packets per group. With the virtio header and the rewritten headers in front, a full group is 66
// pieces in one writev.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kLookback = 8;  // open flows a packet is compared with

// The pseudo-header sum of a TCP segment of `tcpLen` bytes.
uint64_t pseudoHeader(const uint8_t* ip, bool v6, uint32_t tcpLen) {
  const std::size_t n = v6 ? ipv6::kAddressLen : ipv4::kAddressLen;
  const uint8_t* src = ip + (v6 ? ipv6::kSource : ipv4::kSource);
  const uint8_t* dst = ip + (v6 ? ipv6::kDestination : ipv4::kDestination);
  return packet::PseudoHeaderSum({src, n}, {dst, n}, packet::kProtoTCP, tcpLen);
}

void ipv4HeaderChecksum(uint8_t* ip, std::size_t ihl) {
  // The field lies inside the summed header, so it must be zero while the sum is taken.
  Store16(ip + ipv4::kChecksum, 0);
  Store16(ip + ipv4::kChecksum, packet::Checksum({ip, ihl}));
}

struct Tcp {
  bool v6 = false;
  std::size_t ipLen = 0, tcpLen = 0, payload = 0;
};

// The IP and TCP header lengths of a TCP packet, from its headers alone: the kernel may
// leave a super-packet's own length fields at zero.
bool tcpHeaders(const std::optional<packet::IPHeader>& ip, Tcp* t) {
  if (!ip || ip->Protocol() != packet::kProtoTCP) return false;
  t->v6 = ip->Is6();
  t->ipLen = ip->HeaderLen();
  t->tcpLen = packet::TCPHeaderLen(ip->Transport());
  if (t->ipLen == 0 || t->tcpLen == 0) return false;
  t->payload = ip->Bytes().size() - t->ipLen - t->tcpLen;
  return true;
}

// A TCP packet without IP options or extension headers, whose lengths hold.
bool parseTcp(std::span<const uint8_t> p, Tcp* t) {
  auto ip = packet::IPHeader::Parse(p);
  // A packet with trailing bytes or a zeroed length field fails here, so PlanCoalesce leaves it on
  // its own.
  if (!tcpHeaders(ip, t) || ip->StatedLength() != p.size()) return false;
  return t->v6 || (t->ipLen == ipv4::kMinHeaderLen && !ip->IsFragment());
}

// Whether b continues a's flow header for header (everything but lengths, ids, checksums,
// sequence numbers and a final PSH).
bool sameFlow(const uint8_t* a, const uint8_t* b, const Tcp& t) {
  auto same = [&](std::size_t from, std::size_t to) { return std::memcmp(a + from, b + from, to - from) == 0; };
  if (t.v6) {
    // Only the payload length is skipped; traffic class, flow label, hop limit and addresses must
    // all match.
    if (!same(0, ipv6::kPayloadLength) || !same(ipv6::kNextHeader, ipv6::kHeaderLen)) return false;
  } else {
    // version and TOS; fragment field, TTL and protocol; addresses
    if (!same(0, ipv4::kTotalLength) || !same(ipv4::kFragment, ipv4::kChecksum) ||
        !same(ipv4::kSource, ipv4::kMinHeaderLen)) {
      return false;
    }
  }
  const std::size_t at = t.ipLen;
  return same(at + tcp::kSourcePort, at + tcp::kSequence) &&  // ports
         same(at + tcp::kAck, at + tcp::kFlags) &&             // ack, data offset
         same(at + tcp::kWindow, at + tcp::kChecksum) &&       // window
         same(at + tcp::kUrgent, at + t.tcpLen);                // urgent pointer, options
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* p) {
  VirtioNetHdr h;
  h.flags = p[0];
  h.gsoType = p[1];
  // memcpy because p need not be aligned; the 16-bit fields are in the machine's own byte order,
  // not network order.
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void VirtioNetHdr::Encode(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  std::memcpy(p + 2, &hdrLen, 2);
  std::memcpy(p + 4, &gsoSize, 2);
  std::memcpy(p + 6, &csumStart, 2);
  std::memcpy(p + 8, &csumOffset, 2);
}

int SegmentCount(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  const uint8_t type = hdr.gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (type == kGsoNone) {
    // The two checksum bytes must lie inside the packet: with csumStart 20 and csumOffset 6 it
    // needs at least 28 bytes.
    if ((hdr.flags & kNeedsCsum) && std::size_t{hdr.csumStart} + hdr.csumOffset + 2 > packet.size()) return 0;
    return packet.empty() ? 0 : 1;
  }
  if (type != kGsoTCPv4 && type != kGsoTCPv6) return 0;
  Tcp t;
  // At least 40 bytes whatever the version, as the kernel sends them.
  if (packet.size() < ipv6::kHeaderLen || !tcpHeaders(packet::IPHeader::Parse(packet), &t)) return 0;
  if ((type == kGsoTCPv6) != t.v6) return 0;
  if (hdr.gsoSize == 0 || t.payload == 0) return 1;
  // Rounds up, so a short tail counts as a segment: 3000 bytes at gsoSize 1400 give 4399 / 1400 =
  // 3.
  return static_cast<int>((t.payload + hdr.gsoSize - 1) / hdr.gsoSize);
}

int SplitOffloaded(const VirtioNetHdr& hdr, std::span<const uint8_t> packet, int first,
                   std::span<std::span<uint8_t>> out, std::span<int> sizes, int offset) {
  const int count = SegmentCount(hdr, packet);
  if (count == 0) return -1;
  const auto off = static_cast<std::size_t>(offset);
  const uint8_t type = hdr.gsoType & static_cast<uint8_t>(~kGsoEcn);

  // One packet, copied whole. A TCP type with a gsoSize of zero also lands here, since there is no
  // size to cut by.
  if (type == kGsoNone || (count == 1 && hdr.gsoSize == 0)) {
    if (out.empty() || first != 0) return 0;
    if (packet.size() + off > out[0].size()) return 0;
    uint8_t* p = out[0].data() + off;
    std::memcpy(p, packet.data(), packet.size());
    if (hdr.flags & kNeedsCsum) {
      // The field holds the pseudo-header sum; the rest is ours to add.
      std::size_t start = hdr.csumStart, at = start + hdr.csumOffset;
      // SegmentCount checks csumStart and csumOffset only for packets without a GSO type, so here
      // the place comes from the TCP headers instead.
      if (type != kGsoNone) {  // a TCP packet: the standard place
        Tcp t;
        if (!parseTcp({p, packet.size()}, &t)) return -1;
        start = t.ipLen;
        at = start + tcp::kChecksum;
      }
      if (at + 2 > packet.size() || start > packet.size()) return -1;
      // The checksum field is not cleared first: the pseudo-header sum it holds has to be part of
      // this total.
      uint16_t c = packet::ChecksumFinish(ChecksumAdd(0, p + start, packet.size() - start));
      if (c == 0 && hdr.csumOffset == packet::udp::kChecksum) c = 0xffff;  // UDP sends zero as all ones
      Store16(p + at, c);
    }
    sizes[0] = static_cast<int>(packet.size());
    return 1;
  }

  const uint8_t* src = packet.data();
  Tcp t;
  tcpHeaders(packet::IPHeader::Parse(packet), &t);  // SegmentCount checked them
  const bool v6 = t.v6;
  const std::size_t ipLen = t.ipLen;
  const std::size_t tcpLen = t.tcpLen;
  const std::size_t headers = ipLen + tcpLen;
  const std::size_t payload = t.payload;
  const uint32_t seq = Load32(src + ipLen + tcp::kSequence);
  const uint16_t id = v6 ? 0 : Load16(src + ipv4::kID);
  const uint8_t flags = src[ipLen + tcp::kFlags];

  int written = 0;
  for (int s = first; s < count && static_cast<std::size_t>(s - first) < out.size(); ++s) {
    // For 3000 bytes at gsoSize 1400, segment 2 starts at 2800 and has 200 bytes left; its
    // sequence number goes up by 2800 and its IPv4 ID by 2.
    const std::size_t from = static_cast<std::size_t>(s) * hdr.gsoSize;
    const std::size_t len = std::min<std::size_t>(hdr.gsoSize, payload - from);
    const std::size_t total = headers + len;
    std::span<uint8_t>& buf = out[static_cast<std::size_t>(written)];
    // `written` stays put, so the next segment uses this same buffer and the results have no gaps.
    // A caller must therefore advance by the segments it asked for, not by the return value.
    if (total + off > buf.size()) continue;  // does not fit: dropped
    uint8_t* p = buf.data() + off;
    std::memcpy(p, src, headers);
    std::memcpy(p + headers, src + headers + from, len);
    if (v6) {
      Store16(p + ipv6::kPayloadLength, static_cast<uint16_t>(tcpLen + len));
    } else {
      Store16(p + ipv4::kTotalLength, static_cast<uint16_t>(total));
      Store16(p + ipv4::kID, static_cast<uint16_t>(id + s));
      // Comes after the length and ID are stored, because the sum covers both.
      ipv4HeaderChecksum(p, ipLen);
    }
    uint8_t* th = p + ipLen;
    Store32(th + tcp::kSequence, seq + static_cast<uint32_t>(from));
    uint8_t f = flags;
    // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR stays on
    // the first alone.
    if (s != count - 1) f &= static_cast<uint8_t>(~(tcp::kFin | tcp::kPsh));
    if (s != 0) f &= static_cast<uint8_t>(~tcp::kCwr);
    th[tcp::kFlags] = f;
    Store16(th + tcp::kChecksum, 0);
    uint64_t sum = pseudoHeader(p, v6, static_cast<uint32_t>(tcpLen + len));
    Store16(th + tcp::kChecksum, packet::ChecksumFinish(ChecksumAdd(sum, th, tcpLen + len)));
    sizes[static_cast<std::size_t>(written)] = static_cast<int>(total);
    ++written;
  }
  return written;
}

std::vector<WriteGroup> PlanCoalesce(std::span<const std::span<uint8_t>> bufs, int offset) {
  std::vector<WriteGroup> groups;
  // A TCP run that may still grow. `group` is an index because `groups` reallocates as it grows;
  // `nextSeq` is the sequence number the next segment must carry.
  struct Open {
    std::size_t group;
    uint32_t nextSeq;
    bool closed;
  };
  std::vector<Open> open;
  const auto off = static_cast<std::size_t>(offset);
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    if (bufs[i].size() <= off) continue;
    const uint8_t* p = bufs[i].data() + off;
    const std::size_t len = bufs[i].size() - off;
    Tcp t;
    const bool isTcp = parseTcp({p, len}, &t);
    const uint8_t flags = isTcp ? p[t.ipLen + tcp::kFlags] : 0;
    // The joined header can show only the first packet's flags plus the last one's PSH, so a
    // packet with any of these other flags is kept apart.
    const bool mergeable = isTcp && t.payload > 0 && (flags & tcp::kAckFlag) &&
                           !(flags & (tcp::kFin | tcp::kSyn | tcp::kRst | tcp::kUrg | tcp::kEce | tcp::kCwr));
    if (mergeable) {
      const uint32_t seq = Load32(p + t.ipLen + tcp::kSequence);
      bool merged = false;
      // Newest first. Closed runs stay in `open` and use up lookback too: with 10 entries, indexes
      // 9 down to 2 are tried.
      for (std::size_t k = open.size(); k-- > 0 && open.size() - k <= kLookback;) {
        Open& o = open[k];
        WriteGroup& g = groups[o.group];
        const uint8_t* head = bufs[static_cast<std::size_t>(g.packets[0])].data() + off;
        // The cheap tests come first, and sameFlow relies on the version and TCP length tests
        // before it. With 1400-byte payloads and 40 bytes of headers the size limit ends a run at
        // 46 segments (64440 bytes); a 47th would make 65840.
        if (o.closed || g.v6 != t.v6 || g.tcpHeaderLen != t.tcpLen || o.nextSeq != seq ||
            t.payload > g.segmentSize || g.packets.size() >= kMaxSegments ||
            t.ipLen + t.tcpLen + g.payloadTotal + t.payload > kMaxPacket || !sameFlow(head, p, t)) {
          continue;
        }
        g.packets.push_back(static_cast<int>(i));
        g.payloadTotal += static_cast<uint32_t>(t.payload);
        o.nextSeq = seq + static_cast<uint32_t>(t.payload);
        // Every segment but the last must be full size, so a shorter one ends the run: 1400, 1400,
        // 600 is complete. PSH ends it as well, since only the last packet's PSH is carried over.
        o.closed = t.payload < g.segmentSize || (flags & tcp::kPsh);
        merged = true;
        break;
      }
      if (merged) continue;
      WriteGroup g;
      g.packets.push_back(static_cast<int>(i));
      g.v6 = t.v6;
      g.ipHeaderLen = static_cast<uint16_t>(t.ipLen);
      g.tcpHeaderLen = static_cast<uint16_t>(t.tcpLen);
      // The first packet sets the size for the whole run; a larger one that follows starts a group
      // of its own.
      g.segmentSize = static_cast<uint16_t>(t.payload);
      g.payloadTotal = static_cast<uint32_t>(t.payload);
      groups.push_back(std::move(g));
      open.push_back(Open{groups.size() - 1, seq + static_cast<uint32_t>(t.payload), (flags & tcp::kPsh) != 0});
      continue;
    }
    // The header lengths stay zero here, so this group is to be written as it is and not passed to
    // CoalescedHeaders.
    WriteGroup g;
    g.packets.push_back(static_cast<int>(i));
    groups.push_back(std::move(g));
  }
  return groups;
}

VirtioNetHdr CoalescedHeaders(const WriteGroup& g, std::span<const std::span<uint8_t>> bufs, int offset,
                              uint8_t* headers) {
  const auto off = static_cast<std::size_t>(offset);
  const uint8_t* first = bufs[static_cast<std::size_t>(g.packets[0])].data() + off;
  const uint8_t* last = bufs[static_cast<std::size_t>(g.packets.back())].data() + off;
  const std::size_t hl = std::size_t{g.ipHeaderLen} + g.tcpHeaderLen;
  // Sequence number, ID, ack and options all come from the first packet, whose data leads the
  // super-packet.
  std::memcpy(headers, first, hl);
  const uint32_t tcpTotal = g.tcpHeaderLen + g.payloadTotal;
  if (g.v6) {
    Store16(headers + ipv6::kPayloadLength, static_cast<uint16_t>(tcpTotal));
  } else {
    // Fits in 16 bits because PlanCoalesce stops a run at kMaxPacket, headers included.
    Store16(headers + ipv4::kTotalLength, static_cast<uint16_t>(g.ipHeaderLen + tcpTotal));
    ipv4HeaderChecksum(headers, g.ipHeaderLen);
  }
  uint8_t* th = headers + g.ipHeaderLen;
  th[tcp::kFlags] = static_cast<uint8_t>(th[tcp::kFlags] | (last[g.ipHeaderLen + tcp::kFlags] & tcp::kPsh));
  // Checksum offload: the field holds the pseudo-header sum, the kernel does the rest.
  Store16(th + tcp::kChecksum, ChecksumFold(pseudoHeader(headers, g.v6, tcpTotal)));
  VirtioNetHdr h;
  h.flags = kNeedsCsum;
  h.gsoType = g.v6 ? kGsoTCPv6 : kGsoTCPv4;
  h.hdrLen = static_cast<uint16_t>(hl);
  h.gsoSize = g.segmentSize;
  // Counted from the IP header, not from the virtio header: with a 20-byte IPv4 header the
  // checksum is at 20 + 16 = 36.
  h.csumStart = g.ipHeaderLen;
  h.csumOffset = tcp::kChecksum;
  return h;
}

}  // namespace norvan::tun::offload
