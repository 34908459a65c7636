// The override for hosts without systemd-resolved: resolv.conf is replaced by one that names
// the proxy first, followed by the original file unchanged (its other servers stay as the
// fallback glibc tries next, its search and options lines keep working). The original is
// journalled before the change, and the block we put in front is delimited, so the original
// comes back byte for byte from the journal and, should the journal be lost, by cutting the
// block off.
//
// The file is replaced through a temporary file and a rename (a symbolic link is replaced,
// not written through); where it is a mount point (a container's bind-mounted resolv.conf)
// the rename fails and it is rewritten in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/override/configurator.h"

namespace norvan::dns::override {

inline constexpr const char* kResolvConfName = "resolv.conf";
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// The overridden text: our block naming `servers`, then `original` as it was.
std::string OverriddenResolvConf(std::string_view original, const std::vector<IPAddr>& servers,
                                 std::string_view interfaceName);
// The original text of an overridden file, or nullopt when `text` does not begin with our
// block.
std::optional<std::string> WithoutOverride(std::string_view text);

class ResolvConfConfigurator final : public DNSConfigurator {
 public:
  ResolvConfConfigurator(std::string path, std::string interfaceName, const Journal& journal)
      : path_(std::move(path)), interfaceName_(std::move(interfaceName)), journal_(journal) {}

  Status CleanupUncleanShutdown() override;
  // The nameservers of the file as it is.
  Result<std::vector<IPAddr>> GetCurrentDNS() override;
  std::string Name() const override { return kResolvConfName; }
  Status RestoreDNS() override;
  Result<std::vector<IPAddr>> SetDNS(const std::vector<IPAddr>& servers) override;

  // Puts the journalled original back when the file is still the one we wrote.
  static Status Repair(const JournalRecord& record);
  // Without a journal: cuts our block off `path`, if it has one.
  static Status StripOverride(const std::string& path);

 private:
  const std::string path_;
  const std::string interfaceName_;
  const Journal journal_;
  std::optional<JournalRecord> record_;  // what SetDNS changed
};

}  // namespace norvan::dns::override
