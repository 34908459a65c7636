// The system DNS override: points the host's DNS for the tunnel interface at the DNS proxy
// while a session runs and takes it back when it ends. It remembers one configurator (the
// last set up) and repairs, before anything else, what a run that died left behind.
//
// Threads: called from the connect handling, the client's close and the daemon's start and
// stop; one lock serialises them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "dns/override/configurator.h"
#include "dns/override/journal.h"

namespace norvan::dns::override {

class DNSOverride {
 public:
  using ConfiguratorFactory = std::function<Result<std::unique_ptr<DNSConfigurator>>(
      const std::string& interfaceName, const std::vector<std::string>& matchDomains, const Journal& journal)>;

  explicit DNSOverride(Journal journal = Journal(Journal::DefaultPath()),
                       ConfiguratorFactory factory = &PlatformOverride::NewConfigurator);

  // Errors: "failed to create ... DNS configurator: %w" (no configurator is remembered
  // then), "failed to set DNS: %w".
  Status SetupDNSOverride(const std::string& interfaceName, const IPAddr& proxyIP,
                          const std::vector<std::string>& matchDomains);
  // Without a configurator: nothing to do. Error: "failed to restore DNS: %w". The
  // configurator stays remembered, so a second call repeats the restore.
  Status RestoreDNSOverride();
  // Repairs the host from a journal a dead run left; logs what it found.
  void CleanupStaleState();

 private:
  void cleanupStaleStateLocked();

  const Journal journal_;
  const ConfiguratorFactory factory_;
  std::mutex mu_;
  std::unique_ptr<DNSConfigurator> configurator_;
};

}  // namespace norvan::dns::override
