// IP address values: IPAddr (IPv4 or IPv6, no zone), AddrPort and Prefix, with the
// canonical text forms the rest of the system compares and prints ("10.0.0.1",
// "2001:db8::1", "[2001:db8::1]:51820", "10.0.0.0/24"). Small, trivially copyable values
// meant for hot paths (route lookups, packet filters).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace norvan {

class IPAddr {
 public:
  enum class Family : uint8_t { Invalid = 0, V4 = 4, V6 = 6 };

  constexpr IPAddr() = default;

  // Parses a dotted IPv4 or an IPv6 literal (no brackets, no zone).
  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t v[4] = {a, b, c, d};
    return FromV4Bytes(v);
  }
  static IPAddr FromV4Bytes(const uint8_t* four);
  static IPAddr FromV6Bytes(const uint8_t* sixteen);
  // From a socket address (AF_INET or AF_INET6); invalid for other families.
  static std::pair<IPAddr, uint16_t> FromSockaddr(const sockaddr* sa);

  bool IsValid() const { return family_ != Family::Invalid; }
  bool Is4() const { return family_ == Family::V4; }
  bool Is6() const { return family_ == Family::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // Is4In6 addresses become IPv4; everything else is returned unchanged.
  IPAddr Unmap() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;

  Family family() const { return family_; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  // Four bytes of an IPv4 address (valid only when Is4()).
  const uint8_t* V4Bytes() const { return bytes_.data() + 12; }
  // Sixteen bytes; IPv4 addresses in their IPv4-mapped form.
  const std::array<uint8_t, 16>& As16() const { return bytes_; }
  // The address bytes of its own family: 4 or 16 of them.
  const uint8_t* data() const { return Is4() ? V4Bytes() : bytes_.data(); }
  std::size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }

  // "10.0.0.1", "2001:db8::1", "::ffff:10.0.0.1", "invalid IP" when not valid.
  std::string ToString() const;

  // Fills a sockaddr_in/sockaddr_in6 with this address and port; returns its length.
  unsigned ToSockaddr(uint16_t port, sockaddr_storage* out) const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  Family family_ = Family::Invalid;
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;

  // "1.2.3.4:53" or "[2001:db8::1]:53".
  static std::optional<AddrPort> Parse(std::string_view text);
  std::string ToString() const;
  bool IsValid() const { return addr.IsValid(); }
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

struct Prefix {
  IPAddr addr;
  int bits = -1;

  // "10.0.0.0/24", "2001:db8::/32". The address need not be masked.
  static std::optional<Prefix> Parse(std::string_view text);
  // Parse or an error "invalid CIDR address: <text>".
  static Result<Prefix> ParseCIDR(std::string_view text);
  bool IsValid() const { return addr.IsValid() && bits >= 0 && bits <= addr.BitLen(); }
  Prefix Masked() const;
  bool Contains(const IPAddr& ip) const;
  bool IsSingleIP() const { return IsValid() && bits == addr.BitLen(); }
  std::string ToString() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Host and port split like Go's net.SplitHostPort: "[::1]:53" -> ("::1", "53").
// Errors: "address <text>: missing port in address", "... too many colons in address", ...
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "[host]:port" when the host holds a colon, else "host:port".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace norvan

template <>
struct std::hash<norvan::IPAddr> {
  std::size_t operator()(const norvan::IPAddr& a) const noexcept {
    uint64_t hi, lo;
    std::memcpy(&hi, a.As16().data(), 8);
    std::memcpy(&lo, a.As16().data() + 8, 8);
    return std::hash<uint64_t>()(hi * 0x9E3779B97F4A7C15ull ^ lo) ^ static_cast<std::size_t>(a.family());
  }
};
template <>
struct std::hash<norvan::AddrPort> {
  std::size_t operator()(const norvan::AddrPort& a) const noexcept {
    return std::hash<norvan::IPAddr>()(a.addr) * 31 + a.port;
  }
};
