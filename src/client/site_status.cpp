// The status model keys sites by the API's int; site ids from the server fit it.
#include "client/site_status.h"

#include "api/api.h"

namespace norvan::client {

namespace {

// The calls that name a site convert its id here, so adding, updating and removing use the same
// key.
int apiSiteId(int64_t siteId) { return static_cast<int>(siteId); }

}  // namespace

// A new site starts with its flags false and a zero duration; SiteConnection fills in the measured
// state later.
void ApiSiteStatus::SiteAdded(int64_t siteId, const std::string& name, const std::string& endpoint) {
  api_.AddPeerStatus(apiSiteId(siteId), name, false, Duration{}, endpoint, false, false);
}

void ApiSiteStatus::SiteRemoved(int64_t siteId) { api_.RemovePeerStatus(apiSiteId(siteId)); }

void ApiSiteStatus::SiteConnection(int64_t siteId, bool connected, Duration rtt, const std::string& endpoint,
                                   bool relayed, bool local) {
  api_.UpdatePeerStatus(apiSiteId(siteId), connected, rtt, endpoint, relayed, local);
}

void ApiSiteStatus::SiteLocal(int64_t siteId, const std::string& endpoint, bool local) {
  api_.UpdatePeerLocalStatus(apiSiteId(siteId), endpoint, local);
}

void ApiSiteStatus::SiteHolepunch(int64_t siteId, bool connected) {
  api_.UpdatePeerHolepunchStatus(apiSiteId(siteId), connected);
}

// Carries no site id, as the exit node's status is set apart from the sites'. A false connected is
// still a status, whereas ExitNodeCleared removes it.
void ApiSiteStatus::ExitNodeReached(bool connected, Duration rtt, const std::string& serverIP) {
  api_.SetExitNodeStatus(connected, rtt, serverIP);
}

void ApiSiteStatus::ExitNodeCleared() { api_.ClearExitNodeStatus(); }

}  // namespace norvan::client
