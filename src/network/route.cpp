#include "network/route.h"

#include "base/strings.h"
#include "logger/logger.h"
#include "network/host_journal.h"
#include "network/settings.h"

namespace norvan::network {
void AddRoutesWithSource(const std::vector<std::string>& subnets, const std::string& interfaceName,
                         const std::string& /*sourceAddress*/) {
  for (const auto& raw : subnets) {
    std::string subnet(TrimSpace(raw));
    if (subnet.empty()) continue;
    if (auto st = AddRouteForNetworkConfigWithGateway(subnet, ""); !st) {
      logger::Error("Failed to add network config for subnet {}: {}", subnet, st.error());
      continue;
    }
    if (interfaceName.empty()) continue;
    JournalRoute(subnet);  // before the system has it, so that a crash cannot hide it
    if (auto st = AddSystemRoute(subnet, "", interfaceName); !st) {
      logger::Error("Failed to add Windows route for subnet {}: {}", subnet, st.error());
    }
    logger::Info("Added route for remote subnet: {}", subnet);
  }
}

void RemoveRoutes(const std::vector<std::string>& subnets, const std::string& interfaceName) {
  for (const auto& raw : subnets) {
    std::string subnet(TrimSpace(raw));
    if (subnet.empty()) continue;
    if (auto st = RemoveRouteForNetworkConfigWithGateway(subnet, ""); !st) {
      logger::Error("Failed to remove network config for subnet {}: {}", subnet, st.error());
      continue;
    }
    // Without an interface only the record was made (AddRoutesWithSource); removing "the
    // first route to the destination" on any interface would take one the daemon never made.
    if (interfaceName.empty()) continue;
    if (auto st = RemoveSystemRoute(subnet, interfaceName); !st) {
      logger::Error("Failed to remove Windows route for subnet {}: {}", subnet, st.error());
    }
    ForgetJournalRoute(subnet);
    logger::Info("Removed route for remote subnet: {}", subnet);
  }
}

}  // namespace norvan::network
