// The network side of the WireGuard engine: a Bind opens one or more receive functions and
// sends datagrams to endpoints. The standard UDP bind and the shared bind (which also
// carries NAT-traversal traffic) implement it.
//
// Threads: the engine calls each receive function from its own task, and Send from its
// send path, concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace norvan::wg::conn {

// Where a peer is reached: the destination address and port, and optionally the local
// source address the last packet from it arrived on (kept so replies leave from it).
struct Endpoint {
  AddrPort dst;
  IPAddr src;
  int srcIfindex = 0;

  static Endpoint FromAddrPort(AddrPort ap) { return Endpoint{ap, {}, 0}; }

  void ClearSrc() {
    src = IPAddr();
    srcIfindex = 0;
  }
  IPAddr DstIP() const { return dst.addr; }
  IPAddr SrcIP() const { return src; }
  std::string DstToString() const { return dst.ToString(); }
  std::string SrcToString() const { return src.IsValid() ? src.ToString() : std::string(); }
  // The destination as bytes (address then little-endian port): the cookie key material
  // for mac2 and the form non-standard senders decode.
  std::vector<uint8_t> DstToBytes() const {
    std::vector<uint8_t> out(dst.addr.data(), dst.addr.data() + dst.addr.size());
    out.push_back(static_cast<uint8_t>(dst.port & 0xff));
    out.push_back(static_cast<uint8_t>(dst.port >> 8));
    return out;
  }
  bool IsValid() const { return dst.IsValid(); }
  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.dst == b.dst; }
};

// Receives up to packets.size() datagrams: packets[i] filled from its start, sizes[i] the
// length, eps[i] the sender. Blocks until at least one arrives; an error ends the caller's
// receive task (kind Closed once the bind has closed).
using ReceiveFunc =
    std::function<Result<int>(std::span<std::span<uint8_t>> packets, std::span<int> sizes, std::span<Endpoint> eps)>;

class Bind {
 public:
  virtual ~Bind() = default;

  // Starts receiving; `port` 0 lets the bind choose. Returns the receive functions and the
  // port actually used.
  virtual Result<std::pair<std::vector<ReceiveFunc>, uint16_t>> Open(uint16_t port) = 0;
  // Ends every receive function with a Closed error. The engine calls it when it goes down
  // and before it opens again on another port.
  virtual Status Close() = 0;
  // Called once by the engine's Close, after its last Close: the engine holds the bind no
  // more. A bind shared with other users gives up the engine's reference here; a bind of the
  // engine's own has nothing left to do.
  virtual Status Release() { return {}; }
  // True when the socket belongs to someone else: the engine then accepts a listen_port and
  // ignores it, since reopening could only give the same socket back.
  virtual bool SharesSocket() const { return false; }
  virtual Status SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram to ep, in order; the first failure is returned.
  virtual Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  virtual int BatchSize() = 0;
};

}  // namespace norvan::wg::conn
