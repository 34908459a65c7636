// Whether a packet crossing the middle device is a hole-punch test packet. Its headers are
// read with the packet toolkit, which checks every length: packets come from the host and
// from peers and may be anything.
#pragma once

#include <cstdint>
#include <span>

#include "bind/magic_packet.h"
#include "packet/headers.h"

namespace norvan::device {

// A hole-punch test packet inside a tunnel packet: it must never cross the device, or a
// path test through the tunnel would report a direct path that does not exist. IPv6
// extension headers are not walked: only a UDP header right after the fixed header counts.
inline bool IsLeakedMagicPacket(std::span<const uint8_t> p) {
  return bind::ClassifyMagic(packet::UDPPayloadOf(p)) != bind::MagicKind::None;
}

}  // namespace norvan::device
