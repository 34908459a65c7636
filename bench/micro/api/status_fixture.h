// A status model the size of a large deployment: 200 sites with endpoints, an exit node,
// an error and recorded interface settings.
#pragma once

#include <chrono>

#include <fmt/format.h>

#include "api/api.h"
#include "network/settings.h"

namespace norvan::api::bench {

inline void FillStatus(API& api, int sites = 200) {
  using namespace std::chrono_literals;
  api.SetVersion("1.5.2");
  api.SetAgent("Norvan Client");
  api.SetConnectionStatus(true);
  api.SetRegistered(true);
  for (int i = 1; i <= sites; ++i) {
    api.AddPeerStatus(i, fmt::format("site-{:03}", i), i % 7 != 0, std::chrono::microseconds(1500 + i),
                      fmt::format("203.0.{}.{}:51820", i / 250, i % 250), i % 5 == 0, false);
    api.UpdatePeerHolepunchStatus(i, i % 3 == 0);
  }
  api.SetExitNodeStatus(true, 23ms, "198.51.100.1:51820");
  api.SetTrafficStatsHandler([] { return std::pair<uint64_t, uint64_t>{123456789, 98765432}; });
  network::SetMTU(1280);
  network::SetDNSServers({"100.96.0.1"});
  network::SetIPv4Settings({"100.90.128.7"}, {"255.255.192.0"});
}

}  // namespace norvan::api::bench
