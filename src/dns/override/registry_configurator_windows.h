// The Windows override: the tunnel interface's `NameServer` registry value names the proxy
// (the interface found by name, its GUID through the IP Helper API), and the resolver cache
// is flushed after each change. The restore empties the value again, so that the interface
// falls back to what Windows obtains by itself; a value changed by someone else since is
// left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/override/configurator.h"
#include "dns/platform/interfaces_registry_windows.h"

namespace norvan::dns::override {

inline constexpr const char* kWindowsRegistryName = "windows-registry";

// What DnsFlushResolverCache returned, and the system error it left.
struct FlushResult {
  bool ok = false;
  uint32_t lastError = 0;
};
using FlushFunc = std::function<FlushResult()>;
// DnsFlushResolverCache of dnsapi.dll (loaded from the system directory at first use).
FlushResult FlushResolverCacheSystem();
// Errors: "DnsFlushResolverCache failed: %w" with the system error, else
// "DnsFlushResolverCache failed".
Status CheckFlush(const FlushResult& result);

// "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}" of a GUID's parts.
std::string FormatGUID(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);

class WindowsDNSConfigurator final : public DNSConfigurator {
 public:
  // Errors: "interface name is required", "failed to get interface GUID: %w" wrapping
  // "failed to get interface %s: %w", "failed to convert index to LUID: %w" or "failed to
  // convert LUID to GUID: %w".
  static Result<std::unique_ptr<WindowsDNSConfigurator>> New(const std::string& interfaceName, const Journal& journal,
                                                             FlushFunc flush = FlushResolverCacheSystem);
  // For an interface whose GUID is known; `interfacesKey` is where its key lives (tests give
  // a key of their own).
  WindowsDNSConfigurator(std::string guid, std::string interfaceName, const Journal& journal, FlushFunc flush,
                         std::string interfacesKey = std::string(winreg::kInterfacesKey))
      : guid_(std::move(guid)),
        interfaceName_(std::move(interfaceName)),
        journal_(journal),
        flush_(std::move(flush)),
        interfacesKey_(std::move(interfacesKey)) {}

  const std::string& GUID() const { return guid_; }
  const std::optional<DNSState>& OriginalState() const { return originalState_; }

  Status CleanupUncleanShutdown() override;
  Result<std::vector<IPAddr>> GetCurrentDNS() override;
  std::string Name() const override { return kWindowsRegistryName; }
  Status RestoreDNS() override;
  Result<std::vector<IPAddr>> SetDNS(const std::vector<IPAddr>& servers) override;

  // Empties the journalled interface's NameServer if it still names what we wrote (the
  // caller flushes the resolver cache).
  static Status Repair(const JournalRecord& record, const std::string& interfacesKey);

 private:
  std::string keyPath() const { return interfacesKey_ + "\\" + guid_; }
  void flushCache() const;

  const std::string guid_;
  const std::string interfaceName_;
  const Journal journal_;
  const FlushFunc flush_;
  const std::string interfacesKey_;
  std::optional<DNSState> originalState_;
  std::string written_;  // the NameServer text SetDNS wrote
};

}  // namespace norvan::dns::override
