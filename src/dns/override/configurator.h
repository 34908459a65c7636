// A way to point the host's DNS at the proxy and take it back. Each platform has its own
// (systemd-resolved or resolv.conf on Linux, the interface's registry value on Windows);
// every one journals what it will restore before it changes anything, and a restore that
// finds the setting changed by someone else since leaves it alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "dns/override/journal.h"

namespace norvan::dns::override {

struct DNSState {
  std::vector<IPAddr> OriginalServers;
  std::vector<std::string> OriginalSearchDomains;  // not filled
  std::string ConfiguratorName;
};

class DNSConfigurator {
 public:
  virtual ~DNSConfigurator() = default;
  // Repairs what a run that died left in the journal (see RepairFromJournal).
  virtual Status CleanupUncleanShutdown() = 0;
  virtual Result<std::vector<IPAddr>> GetCurrentDNS() = 0;
  virtual std::string Name() const = 0;
  // Error without a SetDNS before: "no original state to restore".
  virtual Status RestoreDNS() = 0;
  // Returns the servers that were configured before.
  virtual Result<std::vector<IPAddr>> SetDNS(const std::vector<IPAddr>& servers) = 0;
};

// What the override does on this platform (override_linux.cpp, override_windows.cpp).
struct PlatformOverride {
  // The configurator for the tunnel interface; `matchDomains` empty means the proxy takes
  // every name.
  static Result<std::unique_ptr<DNSConfigurator>> NewConfigurator(const std::string& interfaceName,
                                                                  const std::vector<std::string>& matchDomains,
                                                                  const Journal& journal);
  // Puts back what a journal record says, unless the setting has been changed since. Ok when
  // the host is as it should be (the record can go); an error keeps it for a later try.
  static Status Repair(const JournalRecord& record);
  // Repairs without a record (the journal was corrupt), as far as that is safe.
  static Status RepairWithoutRecord();
  // Texts of the override layer on this platform.
  static const char* CreateFailure();  // "failed to create ... DNS configurator"
  static std::string UsingLine(const DNSConfigurator& configurator, const std::string& interfaceName);
  static const char* NoStaleState();
};

// Repairs the host from the journal: nothing without one; a record whose writer still runs
// is left alone; a corrupt journal is repaired as far as that is safe and removed. Logs what
// it did. True when there was a journal to act on; an error when the repair failed (the
// journal then stays for a later try).
Result<bool> RepairFromJournal(const Journal& journal);

}  // namespace norvan::dns::override
