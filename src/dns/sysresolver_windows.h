// The Windows source of the host's DNS servers: every adapter's `NameServer`, or its
// `DhcpNameServer` when that is empty, under the TCP/IP interfaces key.
#pragma once

#include <memory>
#include <string>

#include "dns/sysresolver.h"

namespace norvan::dns {

// Reads the adapters under `interfacesKey` (HKEY_LOCAL_MACHINE; tests use a key of their own).
std::unique_ptr<DNSServerSource> NewRegistryDNSSource(std::string interfacesKey);

}  // namespace norvan::dns
