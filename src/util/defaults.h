// Values the daemon falls back to when neither the control server nor the user names one.
// Several layers apply them (the configuration file and flags, the local API's connect
// request, the tunnel session, the peer and hole-punch managers), so each lives here once.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvan {

// The relay's and the exit nodes' port (WireGuard relay and hole-punch replies alike).
inline constexpr uint16_t kDefaultRelayPort = 21820;

// The public resolver: the tunnel's DNS address when none is configured, and the upstream
// the DNS proxy forwards other names to.
inline constexpr std::string_view kDefaultDNS = "8.8.8.8";
inline constexpr std::string_view kDefaultUpstreamDNS = "8.8.8.8:53";

// The tunnel interface's name when none is configured.
inline constexpr std::string_view kDefaultInterfaceName = "rurari0";

}  // namespace norvan
