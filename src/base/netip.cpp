/*
 * Parses, prints and tests IP addresses, address-port pairs and prefixes. IPv4 sits in the last
 * four of an IPAddr's sixteen bytes behind the ::ffff: marker, so only the family tells it from an
 * IPv6 address that maps it. Parsing and socket input keep mapped addresses as IPv6, and
 * Prefix::Contains requires equal families, so call Unmap first where the two should match.
 * AddrPort and Prefix build on IPAddr::Parse, while SplitHostPort and JoinHostPort work on text
 * alone and also take host names.
 */
#include "base/netip.h"

#include "base/os.h"

#include <fmt/format.h>

namespace norvan {

IPAddr IPAddr::FromV4Bytes(const uint8_t* four) {
  IPAddr a;
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  std::memcpy(a.bytes_.data() + 12, four, 4);
  a.family_ = Family::V4;
  return a;
}

IPAddr IPAddr::FromV6Bytes(const uint8_t* sixteen) {
  IPAddr a;
  std::memcpy(a.bytes_.data(), sixteen, 16);
  a.family_ = Family::V6;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // The limit leaves room in buf for the terminating zero that inet_pton needs and a string_view
  // need not have.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t out[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, out) != 1) return std::nullopt;
    return FromV4Bytes(out);
  }
  if (inet_pton(AF_INET6, buf, out) != 1) return std::nullopt;
  return FromV6Bytes(out);
}

std::pair<IPAddr, uint16_t> IPAddr::FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying avoids reading the caller's buffer through another struct type. The buffer must hold
    // the full structure for its family.
    std::memcpy(&in, sa, sizeof(in));
    return {FromV4Bytes(reinterpret_cast<const uint8_t*>(&in.sin_addr)), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof(in6));
    return {FromV6Bytes(in6.sin6_addr.s6_addr), ntohs(in6.sin6_port)};
  }
  return {IPAddr(), 0};
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return FromV4Bytes(bytes_.data() + 12);
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return V4Bytes()[0] == 0 && V4Bytes()[1] == 0 && V4Bytes()[2] == 0 && V4Bytes()[3] == 0;
  if (Is6()) {
    for (auto b : bytes_) {
      if (b != 0) return false;
    }
    return true;
  }
  return false;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return V4Bytes()[0] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

std::string IPAddr::ToString() const {
  if (Is4()) {
    const uint8_t* b = V4Bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6()) {
    const uint8_t* b = bytes_.data() + 12;
    return fmt::format("::ffff:{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of two or more zero words becomes "::" (the first such run on ties).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs. A single zero word is never
    // shortened and prints as 0.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For 2001:db8:0:0:1:0:0:1 bestStart and bestLen are both 2: after the :: is written, i moves
    // to 3 and the loop step takes it to 4. The next word finds a colon already at the end of out
    // and adds none, giving 2001:db8::1:0:0:1.
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

unsigned IPAddr::ToSockaddr(uint16_t port, sockaddr_storage* out) const {
  // Clears the fields not set below, such as the IPv6 scope and flow information. The returned
  // size is that of the structure actually used, as socket calls expect.
  std::memset(out, 0, sizeof(*out));
  if (Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, V4Bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(in6->sin6_addr.s6_addr, bytes_.data(), 16);
  return sizeof(sockaddr_in6);
}

namespace {
std::optional<uint16_t> parsePort(std::string_view p) {
  // At most five digits keep v below 100000, so it cannot overflow before the range test. Leading
  // zeros are accepted: 00080 is 80.
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}
}  // namespace

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon starts the port, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto addr = IPAddr::Parse(host);
  if (!addr) return std::nullopt;
  // IPv6 needs its brackets and IPv4 must not have them.
  if (addr->Is6() != bracketed) return std::nullopt;
  return AddrPort{*addr, *port};
}

std::string AddrPort::ToString() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.ToString(), port);
  return fmt::format("{}:{}", addr.ToString(), port);
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  // A lone 0 is a valid length, but padded forms such as 08 are refused.
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return std::nullopt;
  return Prefix{*addr, bits};
}

Result<Prefix> Prefix::ParseCIDR(std::string_view text) {
  auto p = Parse(text);
  if (!p) return Failf("invalid CIDR address: {}", text);
  return *p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b = addr.As16();
  int offset = addr.Is4() ? 96 : 0;
  int keep = offset + bits;
  for (int i = 0; i < 16; ++i) {
    int lo = i * 8;
    if (lo >= keep) {
      b[i] = 0;
    } else if (lo + 8 > keep) {
      b[i] &= static_cast<uint8_t>(0xff << (8 - (keep - lo)));
    }
  }
  IPAddr masked = addr.Is4() ? IPAddr::FromV4Bytes(b.data() + 12) : IPAddr::FromV6Bytes(b.data());
  return Prefix{masked, bits};
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || ip.family() != addr.family()) return false;
  const uint8_t* a = addr.data();
  const uint8_t* b = ip.data();
  int full = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Without this return a /128 would read a[16], one byte past the address. A /0 also ends here
  // and contains every address of its family.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr.ToString(), bits);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Failf("address {}: {}", hostport, why);
  };
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The closing bracket must be followed directly by the last colon. In [::1]:80 end is 4 and i
    // is 5; in [::1]:80:90 i is 8, and the colon right after the bracket shows that there are too
    // many.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  // The port stays text and is not checked as a number, so a service name or an empty port gets
  // through.
  port = hostport.substr(i + 1);
  if (port.find(']') != std::string_view::npos || hostport.substr(0, i).find(']') != std::string_view::npos) {
    if (hostport[0] != '[') return fail("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // host must come without brackets, as SplitHostPort returns it, or an IPv6 address would be
  // wrapped twice.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace norvan
