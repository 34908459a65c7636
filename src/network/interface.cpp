/*
 * Parses tunnel address text into a host address and its network, updates the recorded settings,
 * then applies the change to the named interface. With an empty interface name only the settings
 * change and the system is not touched. Parsing comes first, so malformed text alters neither.
 */
#include "network/interface.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "network/settings.h"

namespace norvan::network {
namespace {

// The host address of a CIDR text and its masked network.
Result<std::pair<IPAddr, Prefix>> parseHostAndNetwork(std::string_view cidr) {
  auto p = Prefix::ParseCIDR(cidr);
  if (!p) return Wrapf(p.error(), "invalid IP address");
  return std::pair{p->addr, p->Masked()};
}

}  // namespace

Result<std::string> NormalizeTunnelIP(const std::string& tunnelIP) {
  std::string_view text = TrimSpace(tunnelIP);
  if (text.empty()) return Fail("tunnel IP is empty");
  if (text.find('/') == std::string_view::npos) {
    auto ip = IPAddr::Parse(text);
    if (!ip) {
      Error cause(fmt::format("ParseAddr({}): unable to parse IP", gofmt::Quote(text)));
      return Fail(Error(fmt::format("invalid tunnel IP {}: missing prefix length or malformed address: {}",
                                    gofmt::Quote(text), cause.message()),
                        cause));
    }
    return fmt::format("{}/{}", ip->ToString(), ip->BitLen());
  }
  auto p = Prefix::ParseCIDR(text);
  if (!p) {
    return Fail(Error(fmt::format("invalid tunnel CIDR {}: {}", gofmt::Quote(text), p.error().message()), p.error()));
  }
  return std::string(text);
}

Status ConfigureInterface(const std::string& interfaceName, const std::string& tunnelIP, int mtu) {
  logger::Info("The tunnel IP is: {}", tunnelIP);
  auto cidr = NormalizeTunnelIP(tunnelIP);
  if (!cidr) return Fail(cidr.error());
  auto parsed = parseHostAndNetwork(*cidr);
  if (!parsed) return Fail(parsed.error());
  auto [host, network] = *parsed;
  logger::Debug("The destination address is: {}", host.ToString());

  // The settings are written before the system call and stay as written if that call fails.
  SetIPv4Settings({host.ToString()}, {MaskText(network)});
  SetMTU(mtu);
  if (interfaceName.empty()) return {};
  return AddInterfaceAddress(interfaceName, host, network);
}

// Unlike ConfigureInterface, this does not normalize its input, so cidr needs an explicit prefix
// length.
Status AddSecondaryAddress(const std::string& interfaceName, const std::string& cidr) {
  auto parsed = parseHostAndNetwork(cidr);
  if (!parsed) return Fail(parsed.error());
  auto [host, network] = *parsed;
  const auto recorded = GetSettings().IPv4Addresses;
  bool known = std::find(recorded.begin(), recorded.end(), host.ToString()) != recorded.end();
  if (auto st = AddIPv4Address(host.ToString(), MaskText(network)); !st) return st;
  if (interfaceName.empty()) return {};
  auto added = AddInterfaceAddress(interfaceName, host, network);
  // The record tells what the interface has: an address the system refused is not in it.
  if (!added && !known) RemoveIPv4Address(host.ToString());
  return added;
}

// The record drops the address first, so it is gone from there even when removal from the
// interface returns an error.
Status RemoveSecondaryAddress(const std::string& interfaceName, const std::string& cidr) {
  auto parsed = parseHostAndNetwork(cidr);
  if (!parsed) return Fail(parsed.error());
  auto [host, network] = *parsed;
  RemoveIPv4Address(host.ToString());
  if (interfaceName.empty()) return {};
  return RemoveInterfaceAddress(interfaceName, host, network);
}

}  // namespace norvan::network
