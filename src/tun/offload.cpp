#include "tun/offload.h"

#include <algorithm>
#include <cstring>

namespace norvan::tun::offload {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                  kCwr = 0x80;
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kLookback = 8;  // open flows a packet is compared with

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The pseudo-header sum of a TCP segment of `tcpLen` bytes.
uint64_t pseudoHeader(const uint8_t* ip, bool v6, uint32_t tcpLen) {
  uint64_t sum = v6 ? ChecksumAdd(0, ip + 8, 32) : ChecksumAdd(0, ip + 12, 8);
  return sum + 6 + (tcpLen >> 16) + (tcpLen & 0xffff);
}

void ipv4HeaderChecksum(uint8_t* ip, std::size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, ip, ihl))));
}

struct Tcp {
  bool v6 = false;
  std::size_t ipLen = 0, tcpLen = 0, payload = 0;
};

// A TCP packet without IP options or extension headers, whose lengths hold.
bool parseTcp(const uint8_t* p, std::size_t len, Tcp* t) {
  if (len < 20) return false;
  if ((p[0] >> 4) == 4) {
    t->v6 = false;
    t->ipLen = static_cast<std::size_t>(p[0] & 15) * 4;
    if (t->ipLen != 20 || p[9] != 6 || be16(p + 2) != len) return false;
    if ((be16(p + 6) & 0x3fff) != 0) return false;  // a fragment
  } else if ((p[0] >> 4) == 6) {
    t->v6 = true;
    t->ipLen = 40;
    if (len < 40 || p[6] != 6 || be16(p + 4) + 40u != len) return false;
  } else {
    return false;
  }
  if (len < t->ipLen + 20) return false;
  t->tcpLen = static_cast<std::size_t>(p[t->ipLen + 12] >> 4) * 4;
  if (t->tcpLen < 20 || t->ipLen + t->tcpLen > len) return false;
  t->payload = len - t->ipLen - t->tcpLen;
  return true;
}

// Whether b continues a's flow header for header (everything but lengths, ids, checksums,
// sequence numbers and a final PSH).
bool sameFlow(const uint8_t* a, const uint8_t* b, const Tcp& t) {
  if (t.v6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0) {
      return false;
    }
  }
  const uint8_t* ta = a + t.ipLen;
  const uint8_t* tb = b + t.ipLen;
  return std::memcmp(ta, tb, 4) == 0 &&                                 // ports
         std::memcmp(ta + 8, tb + 8, 5) == 0 &&                         // ack, data offset
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&                       // window
         std::memcmp(ta + 18, tb + 18, t.tcpLen - 18) == 0;             // urgent pointer, options
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t* p) {
  VirtioNetHdr h;
  h.flags = p[0];
  h.gsoType = p[1];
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

uint64_t ChecksumAdd(uint64_t sum, const uint8_t* p, std::size_t len) {
  // Native-order 32-bit words: the one's complement sum only comes out byte-swapped.
  uint64_t acc = 0;
  for (; len >= 16; p += 16, len -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3];
  }
  for (; len >= 4; p += 4, len -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) acc += *p;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return sum + __builtin_bswap16(static_cast<uint16_t>(acc));
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

int SegmentCount(const VirtioNetHdr& hdr, std::span<const uint8_t> packet) {
  const uint8_t type = hdr.gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (type == kGsoNone) {
    if ((hdr.flags & kNeedsCsum) && std::size_t{hdr.csumStart} + hdr.csumOffset + 2 > packet.size()) return 0;
    return packet.empty() ? 0 : 1;
  }
  if (type != kGsoTCPv4 && type != kGsoTCPv6) return 0;
  Tcp t;
  const uint8_t* p = packet.data();
  if (packet.size() < 40) return 0;
  // The super-packet's own length fields may be left at zero by the kernel: parse headers
  // only.
  t.v6 = (p[0] >> 4) == 6;
  if ((type == kGsoTCPv6) != t.v6) return 0;
  t.ipLen = t.v6 ? 40 : static_cast<std::size_t>(p[0] & 15) * 4;
  if (t.ipLen < 20 || t.ipLen + 20 > packet.size()) return 0;
  if ((t.v6 ? p[6] : p[9]) != 6) return 0;
  t.tcpLen = static_cast<std::size_t>(p[t.ipLen + 12] >> 4) * 4;
  if (t.tcpLen < 20 || t.ipLen + t.tcpLen > packet.size()) return 0;
  std::size_t payload = packet.size() - t.ipLen - t.tcpLen;
  if (hdr.gsoSize == 0 || payload == 0) return 1;
  return static_cast<int>((payload + hdr.gsoSize - 1) / hdr.gsoSize);
}

int SplitOffloaded(const VirtioNetHdr& hdr, std::span<const uint8_t> packet, int first,
                   std::span<std::span<uint8_t>> out, std::span<int> sizes, int offset) {
  const int count = SegmentCount(hdr, packet);
  if (count == 0) return -1;
  const auto off = static_cast<std::size_t>(offset);
  const uint8_t type = hdr.gsoType & static_cast<uint8_t>(~kGsoEcn);

  if (type == kGsoNone || (count == 1 && hdr.gsoSize == 0)) {
    if (out.empty() || first != 0) return 0;
    if (packet.size() + off > out[0].size()) return 0;
    uint8_t* p = out[0].data() + off;
    std::memcpy(p, packet.data(), packet.size());
    if (hdr.flags & kNeedsCsum) {
      // The field holds the pseudo-header sum; the rest is ours to add.
      std::size_t start = hdr.csumStart, at = start + hdr.csumOffset;
      if (type != kGsoNone) {  // a TCP packet: the standard place
        Tcp t;
        if (!parseTcp(p, packet.size(), &t)) return -1;
        start = t.ipLen;
        at = start + 16;
      }
      if (at + 2 > packet.size() || start > packet.size()) return -1;
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p + start, packet.size() - start)));
      if (c == 0 && hdr.csumOffset == 6) c = 0xffff;  // UDP sends zero as all ones
      put16(p + at, c);
    }
    sizes[0] = static_cast<int>(packet.size());
    return 1;
  }

  const uint8_t* src = packet.data();
  const bool v6 = (src[0] >> 4) == 6;
  const std::size_t ipLen = v6 ? 40 : static_cast<std::size_t>(src[0] & 15) * 4;
  const std::size_t tcpLen = static_cast<std::size_t>(src[ipLen + 12] >> 4) * 4;
  const std::size_t headers = ipLen + tcpLen;
  const std::size_t payload = packet.size() - headers;
  const uint32_t seq = be32(src + ipLen + 4);
  const uint16_t id = v6 ? 0 : be16(src + 4);
  const uint8_t flags = src[ipLen + 13];

  int written = 0;
  for (int s = first; s < count && static_cast<std::size_t>(s - first) < out.size(); ++s) {
    const std::size_t from = static_cast<std::size_t>(s) * hdr.gsoSize;
    const std::size_t len = std::min<std::size_t>(hdr.gsoSize, payload - from);
    const std::size_t total = headers + len;
    std::span<uint8_t>& buf = out[static_cast<std::size_t>(written)];
    if (total + off > buf.size()) continue;  // does not fit: dropped
    uint8_t* p = buf.data() + off;
    std::memcpy(p, src, headers);
    std::memcpy(p + headers, src + headers + from, len);
    if (v6) {
      put16(p + 4, static_cast<uint16_t>(tcpLen + len));
    } else {
      put16(p + 2, static_cast<uint16_t>(total));
      put16(p + 4, static_cast<uint16_t>(id + s));
      ipv4HeaderChecksum(p, ipLen);
    }
    uint8_t* tcp = p + ipLen;
    put32(tcp + 4, seq + static_cast<uint32_t>(from));
    uint8_t f = flags;
    if (s != count - 1) f &= static_cast<uint8_t>(~(kFin | kPsh));
    if (s != 0) f &= static_cast<uint8_t>(~kCwr);
    tcp[13] = f;
    put16(tcp + 16, 0);
    uint64_t sum = pseudoHeader(p, v6, static_cast<uint32_t>(tcpLen + len));
    put16(tcp + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(sum, tcp, tcpLen + len))));
    sizes[static_cast<std::size_t>(written)] = static_cast<int>(total);
    ++written;
  }
  return written;
}

std::vector<WriteGroup> PlanCoalesce(std::span<const std::span<uint8_t>> bufs, int offset) {
  std::vector<WriteGroup> groups;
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
    bool tcp = parseTcp(p, len, &t);
    uint8_t flags = tcp ? p[t.ipLen + 13] : 0;
    bool mergeable = tcp && t.payload > 0 && (flags & kAck) &&
                     !(flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr));
    if (mergeable) {
      const uint32_t seq = be32(p + t.ipLen + 4);
      bool merged = false;
      for (std::size_t k = open.size(); k-- > 0 && open.size() - k <= kLookback;) {
        Open& o = open[k];
        WriteGroup& g = groups[o.group];
        const uint8_t* head = bufs[static_cast<std::size_t>(g.packets[0])].data() + off;
        if (o.closed || g.v6 != t.v6 || g.tcpHeaderLen != t.tcpLen || o.nextSeq != seq ||
            t.payload > g.segmentSize || g.packets.size() >= kMaxSegments ||
            t.ipLen + t.tcpLen + g.payloadTotal + t.payload > kMaxPacket || !sameFlow(head, p, t)) {
          continue;
        }
        g.packets.push_back(static_cast<int>(i));
        g.payloadTotal += static_cast<uint32_t>(t.payload);
        o.nextSeq = seq + static_cast<uint32_t>(t.payload);
        o.closed = t.payload < g.segmentSize || (flags & kPsh);
        merged = true;
        break;
      }
      if (merged) continue;
      WriteGroup g;
      g.packets.push_back(static_cast<int>(i));
      g.v6 = t.v6;
      g.ipHeaderLen = static_cast<uint16_t>(t.ipLen);
      g.tcpHeaderLen = static_cast<uint16_t>(t.tcpLen);
      g.segmentSize = static_cast<uint16_t>(t.payload);
      g.payloadTotal = static_cast<uint32_t>(t.payload);
      groups.push_back(std::move(g));
      open.push_back(Open{groups.size() - 1, seq + static_cast<uint32_t>(t.payload), (flags & kPsh) != 0});
      continue;
    }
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
  std::memcpy(headers, first, hl);
  const uint32_t tcpTotal = g.tcpHeaderLen + g.payloadTotal;
  if (g.v6) {
    put16(headers + 4, static_cast<uint16_t>(tcpTotal));
  } else {
    put16(headers + 2, static_cast<uint16_t>(g.ipHeaderLen + tcpTotal));
    ipv4HeaderChecksum(headers, g.ipHeaderLen);
  }
  uint8_t* tcp = headers + g.ipHeaderLen;
  tcp[13] = static_cast<uint8_t>(tcp[13] | (last[g.ipHeaderLen + 13] & kPsh));
  // Checksum offload: the field holds the pseudo-header sum, the kernel does the rest.
  put16(tcp + 16, ChecksumFold(pseudoHeader(headers, g.v6, tcpTotal)));
  VirtioNetHdr h;
  h.flags = kNeedsCsum;
  h.gsoType = g.v6 ? kGsoTCPv6 : kGsoTCPv4;
  h.hdrLen = static_cast<uint16_t>(hl);
  h.gsoSize = g.segmentSize;
  h.csumStart = g.ipHeaderLen;
  h.csumOffset = 16;
  return h;
}

}  // namespace norvan::tun::offload
