/*
 * Sets and takes back the host's DNS override, and repairs the host from the journal of a dead
 * run. Setup runs the repair first, builds a configurator through the factory and hands it the
 * proxy as the only server; restore goes back to that same configurator. RepairFromJournal takes
 * no lock and needs only a journal, so configurators can call it too. The public DNSOverride
 * methods hold the one mutex for their whole run, so repair, setting and restore never interleave
 * within one object.
 */
#include "dns/override/dns_override.h"

#include "base/gofmt.h"
#include "logger/logger.h"
#include "platform/process.h"

namespace norvan::dns::override {

namespace {

std::string addressList(const std::vector<IPAddr>& ips) {
  std::vector<std::string> texts;
  for (const auto& ip : ips) texts.push_back(ip.ToString());
  return gofmt::V(texts);
}

}  // namespace

Result<bool> RepairFromJournal(const Journal& journal) {
  auto record = journal.Read();
  if (!record) {
    logger::Warn("DNS override: {}; repairing the host's DNS without it", record.error());
    if (auto st = PlatformOverride::RepairWithoutRecord(); !st) {
      logger::Error("Failed to repair the host's DNS without a journal: {}", st.error());
    }
    // The file is of no further use to anyone.
    if (auto st = journal.Remove(); !st) return Fail(st.error());
    return true;
  }
  // The outer Result carries a read error and the inner optional the absence of a journal, so the
  // record may be dereferenced only past both checks.
  if (!*record) return false;
  const JournalRecord& r = **record;
  auto self = platform::CurrentProcess();
  // A pid can be reused after a crash, so the start time must match too. This process's own record
  // is repaired although its writer runs: a second setup starts by undoing the first.
  bool ours = r.pid == self.pid && r.startTime == self.startTime;
  if (!ours && platform::IsRunning({.pid = r.pid, .startTime = r.startTime})) {
    logger::Info("DNS override: the journal {} belongs to the running process {}; leaving its settings alone",
                 journal.Path(), r.pid);
    return false;
  }
  logger::Info("Restoring the host's DNS that a previous run left pointed at {} ({} on {})", r.proxy, r.configurator,
               r.interfaceName);
  // The journal goes only after the repair succeeded; removed earlier, a failed repair would leave
  // nothing to retry from.
  if (auto st = PlatformOverride::Repair(r); !st) return Fail(st.error());
  if (auto st = journal.Remove(); !st) return Fail(st.error());
  logger::Info("Host DNS restored after an unclean shutdown");
  return true;
}

DNSOverride::DNSOverride(Journal journal, ConfiguratorFactory factory)
    : journal_(std::move(journal)), factory_(std::move(factory)) {}

void DNSOverride::CleanupStaleState() {
  std::lock_guard lock(mu_);
  cleanupStaleStateLocked();
}

void DNSOverride::cleanupStaleStateLocked() {
  // A failed repair is logged and not returned, so a setup goes on after it. The debug line also
  // appears when the journal belongs to a running process, which gives false as well.
  auto repaired = RepairFromJournal(journal_);
  if (!repaired) {
    logger::Error("Failed to restore the host's DNS from {}: {}", journal_.Path(), repaired.error());
  } else if (!*repaired) {
    logger::Debug("{}", PlatformOverride::NoStaleState());
  }
}

Status DNSOverride::SetupDNSOverride(const std::string& interfaceName, const IPAddr& proxyIP,
                                     const std::vector<std::string>& matchDomains) {
  std::lock_guard lock(mu_);
  // The public CleanupStaleState would lock mu_ a second time, which std::mutex does not allow.
  cleanupStaleStateLocked();

  auto created = factory_(interfaceName, matchDomains, journal_);
  if (!created) {
    // Drops the configurator of an earlier setup, so a later restore finds none and returns Ok.
    configurator_.reset();
    return Wrapf(created.error(), PlatformOverride::CreateFailure());
  }
  configurator_ = std::move(*created);
  logger::Info("{}", PlatformOverride::UsingLine(*configurator_, interfaceName));

  // Read for the log only; a failure here does not stop the override.
  if (auto current = configurator_->GetCurrentDNS(); !current) {
    logger::Warn("Could not get current DNS: {}", current.error());
  } else {
    logger::Info("Current DNS servers: {}", addressList(*current));
  }

  std::vector<IPAddr> servers{proxyIP};
  logger::Info("Setting DNS servers to: {}", addressList(servers));
  // The configurator is already stored, so RestoreDNSOverride can still reach it when this call
  // fails.
  auto original = configurator_->SetDNS(servers);
  if (!original) return Wrapf(original.error(), "failed to set DNS");
  logger::Info("Original DNS servers backed up: {}", addressList(*original));
  return {};
}

Status DNSOverride::RestoreDNSOverride() {
  std::lock_guard lock(mu_);
  if (!configurator_) {
    logger::Debug("No DNS configurator to restore");
    return {};
  }
  logger::Info("Restoring original DNS configuration");
  if (auto st = configurator_->RestoreDNS(); !st) return Wrapf(st.error(), "failed to restore DNS");
  logger::Info("DNS configuration restored successfully");
  return {};
}

}  // namespace norvan::dns::override
