// The sites' and the exit node's status as the peer manager and the path monitor report it,
// written into the local API's status model (what /status serves).
#pragma once

#include "peers/site_status.h"

namespace norvan::api {
class API;
}

namespace norvan::client {

class ApiSiteStatus final : public peers::SiteStatusSink {
 public:
  // The API must outlive this object.
  explicit ApiSiteStatus(api::API& api) : api_(api) {}

  void SiteAdded(int64_t siteId, const std::string& name, const std::string& endpoint) override;
  void SiteRemoved(int64_t siteId) override;
  void SiteConnection(int64_t siteId, bool connected, Duration rtt, const std::string& endpoint, bool relayed,
                      bool local) override;
  void SiteLocal(int64_t siteId, const std::string& endpoint, bool local) override;
  void SiteHolepunch(int64_t siteId, bool connected) override;
  void ExitNodeReached(bool connected, Duration rtt, const std::string& serverIP) override;
  void ExitNodeCleared() override;

 private:
  api::API& api_;
};

}  // namespace norvan::client
