// Linux: systemd-resolved when it runs and resolv.conf is its (so that programs ask it),
// otherwise resolv.conf itself.
#include <climits>
#include <cstdlib>

#include "dns/override/configurator.h"
#include "dns/override/resolv_conf_configurator_linux.h"
#include "dns/override/resolved_configurator_linux.h"
#include "dns/sysresolver_linux.h"
#include "logger/logger.h"
#include "platform/paths.h"

namespace norvan::dns::override {

namespace {

// resolv.conf leads to resolved: a link into its runtime directory, or its stub address.
bool resolvConfIsResolveds(const std::string& path) {
  // realpath follows every link, so the file is judged by where the chain ends, for example
  // /run/systemd/resolve/stub-resolv.conf. The slash closing the prefix keeps out a sibling such
  // as /run/systemd/resolve-old. When realpath fails, the text check below decides.
  char resolvedPath[PATH_MAX];
  if (::realpath(path.c_str(), resolvedPath) != nullptr &&
      std::string_view(resolvedPath).starts_with("/run/systemd/resolve/")) {
    return true;
  }
  auto text = platform::ReadFile(path);
  // An unreadable file counts as not resolved's, which leads NewConfigurator to the resolv.conf
  // way.
  return text && NamesOnlyResolvedStub(*text);
}

}  // namespace

Result<std::unique_ptr<DNSConfigurator>> PlatformOverride::NewConfigurator(const std::string& interfaceName,
                                                                           const std::vector<std::string>& matchDomains,
                                                                           const Journal& journal) {
  if (interfaceName.empty()) return Fail("interface name is required");
  if (resolvConfIsResolveds(kResolvConfPath)) {
    // Opened here to learn whether resolved can be reached; the bus is not passed on. Only this
    // failure falls through to rewriting the file, while an error from New is returned.
    auto bus = resolved::Bus::Open();
    if (bus) {
      auto configurator = ResolvedConfigurator::New(interfaceName, matchDomains, journal);
      if (!configurator) return Fail(configurator.error());
      return std::unique_ptr<DNSConfigurator>(std::move(*configurator));
    }
    logger::Warn("DNS override: {} belongs to systemd-resolved, which cannot be reached ({}); rewriting the file",
                 kResolvConfPath, bus.error());
  }
  return std::unique_ptr<DNSConfigurator>(std::make_unique<ResolvConfConfigurator>(kResolvConfPath, interfaceName, journal));
}

Status PlatformOverride::Repair(const JournalRecord& record) {
  // The recorded name picks the repair, not the present state of resolv.conf, because an override
  // has to be undone the way it was made.
  if (record.configurator == kResolvConfName) return ResolvConfConfigurator::Repair(record);
  if (record.configurator == kResolvedName) return ResolvedConfigurator::Repair(record);
  // Ok for an unknown name lets RepairFromJournal remove the record instead of trying it again at
  // every start.
  logger::Warn("DNS override: the journal names the configurator {}, which this system does not have; nothing to repair",
               record.configurator);
  return {};
}

// Goes to resolv.conf whichever configurator was in use, since the name that would tell is lost
// with the record.
Status PlatformOverride::RepairWithoutRecord() { return ResolvConfConfigurator::StripOverride(kResolvConfPath); }

const char* PlatformOverride::CreateFailure() { return "failed to create DNS configurator"; }

std::string PlatformOverride::UsingLine(const DNSConfigurator& configurator, const std::string& interfaceName) {
  return fmt::format("Using {} DNS configurator for interface: {}", configurator.Name(), interfaceName);
}

const char* PlatformOverride::NoStaleState() { return "DNS cleanup: no stale state to clean"; }

}  // namespace norvan::dns::override
