// Packet offloads between the kernel and a tunnel device opened with a virtio-net header:
// the kernel hands us TCP super-packets (TSO) and packets whose checksum it left for us to
// finish, and accepts coalesced TCP super-packets back (GRO). Here is the pure packet
// logic, kept apart from the descriptor handling so that it is testable:
//
//   SplitOffloaded  one packet as read (header + packet) into ordinary packets with
//                   finished checksums
//   PlanCoalesce    groups a batch about to be written into runs of one TCP flow's
//                   back-to-back segments, each written as one super-packet
//
// Threads: plain functions and values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace norvan::tun::offload {

inline constexpr std::size_t kVirtioNetHdrLen = 10;
inline constexpr uint8_t kNeedsCsum = 1;   // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTCPv4 = 1;
inline constexpr uint8_t kGsoTCPv6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;
inline constexpr std::size_t kMaxPacket = 65535;

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

// How many ordinary packets SplitOffloaded makes of `packet`; 0 when it is malformed.
int SegmentCount(const VirtioNetHdr& hdr, std::span<const uint8_t> packet);

// Writes segments [first, first + out.size()) of `packet` into out[i] from `offset`,
// setting sizes[i]; returns how many were written (fewer when a buffer is too small, which
// drops that segment), or -1 for a malformed packet.
int SplitOffloaded(const VirtioNetHdr& hdr, std::span<const uint8_t> packet, int first,
                   std::span<std::span<uint8_t>> out, std::span<int> sizes, int offset);

// One packet or a run of one TCP flow's consecutive segments, in the batch's order of
// their first packet.
struct WriteGroup {
  std::vector<int> packets;  // indexes into the batch
  bool v6 = false;
  uint16_t ipHeaderLen = 0;
  uint16_t tcpHeaderLen = 0;
  uint16_t segmentSize = 0;  // payload of every packet but the last
  uint32_t payloadTotal = 0;
};

// Groups packets bufs[i][offset..]: TCP segments that continue each other (same addresses,
// ports, ack, window and options, no flags but ACK and a final PSH, equal sizes but the
// last) go together; everything else stands alone.
std::vector<WriteGroup> PlanCoalesce(std::span<const std::span<uint8_t>> bufs, int offset);

// The virtio header and the rewritten IP and TCP headers of a group's super-packet (its
// payloads follow, taken from each packet). headers receives ipHeaderLen + tcpHeaderLen
// bytes.
VirtioNetHdr CoalescedHeaders(const WriteGroup& g, std::span<const std::span<uint8_t>> bufs, int offset,
                              uint8_t* headers);

}  // namespace norvan::tun::offload
