// The Linux source of the host's DNS servers: systemd-resolved when it runs (every server it
// knows, global and per link), else the nameserver lines of resolv.conf; when that file only
// names resolved's local stub, the upstream file resolved writes beside it.
#pragma once

#include <memory>
#include <string>

#include "dns/sysresolver.h"

namespace norvan::dns {

struct LinuxResolverFiles {
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvedUpstream = "/run/systemd/resolve/resolv.conf";
};

// `askResolved` false reads the files only.
std::unique_ptr<DNSServerSource> NewLinuxDNSSource(LinuxResolverFiles files, bool askResolved = true);

// True when every nameserver of the text is resolved's local stub (127.0.0.53 or 127.0.0.54)
// and there is at least one.
bool NamesOnlyResolvedStub(std::string_view resolvConf);

}  // namespace norvan::dns
