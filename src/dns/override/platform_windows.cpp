// Windows: the tunnel interface's registry value.
#include <cstdio>

#include "dns/override/configurator.h"
#include "dns/override/registry_configurator_windows.h"
#include "logger/logger.h"

namespace norvan::dns::override {

// The match domains are unnamed because the configurator here takes none: they have no effect on
// this platform.
Result<std::unique_ptr<DNSConfigurator>> PlatformOverride::NewConfigurator(const std::string& interfaceName,
                                                                           const std::vector<std::string>&,
                                                                           const Journal& journal) {
  auto configurator = WindowsDNSConfigurator::New(interfaceName, journal);
  if (!configurator) return Fail(configurator.error());
  return std::unique_ptr<DNSConfigurator>(std::move(*configurator));
}

// A record with a foreign name ends Ok, so the caller drops the journal and does not meet it again
// at the next start.
Status PlatformOverride::Repair(const JournalRecord& record) {
  if (record.configurator != kWindowsRegistryName) {
    logger::Warn("DNS override: the journal names the configurator {}, which this system does not have; nothing to "
                 "repair",
                 record.configurator);
    return {};
  }
  // The record holds only the GUID, so the parent key is supplied here. This static repair leaves
  // the cache alone, which is why the flush follows.
  if (auto st = WindowsDNSConfigurator::Repair(record, std::string(winreg::kInterfacesKey)); !st) return st;
  // A failed flush is printed and not returned: the registry part is done by then, and an error
  // would keep the journal for a repair that has nothing left to undo.
  if (auto st = CheckFlush(FlushResolverCacheSystem()); !st) {
    std::string line = fmt::format("warning: failed to flush DNS cache: {}\n", st.error());
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return {};
}

// Without the journal the interface's GUID is unknown; the tunnel adapter goes with the run
// that created it, and its value with it.
Status PlatformOverride::RepairWithoutRecord() { return {}; }

const char* PlatformOverride::CreateFailure() { return "failed to create Windows DNS configurator"; }

// The configurator is ignored because only one kind exists here.
std::string PlatformOverride::UsingLine(const DNSConfigurator&, const std::string& interfaceName) {
  return fmt::format("Using Windows registry DNS configurator for interface: {}", interfaceName);
}

const char* PlatformOverride::NoStaleState() { return "Windows DNS cleanup: no stale state to clean (interface-specific)"; }

}  // namespace norvan::dns::override
