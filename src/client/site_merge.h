// How a site the server sends again is combined with the stored one, and whether a site in a
// full sync differs from the stored one. Pure functions over SiteConfig.
#pragma once

#include "websocket/messages.h"

namespace norvan::client {

// The stored site with the update's Endpoint, RelayEndpoint, PublicKey and ServerIP when not
// empty, ServerPort when not zero, and RemoteSubnets and Aliases when the update carries the
// key at all (an explicit empty list replaces, an absent key keeps). Name, LocalEndpoints
// and AllowedIps stay as stored.
websocket::SiteConfig MergeSite(const websocket::SiteConfig& stored, const websocket::SiteConfig& update);

// Whether applying `expected` would change `current`: a non-empty text or non-zero port that
// differs, or a present subnet or alias list that differs as a multiset (order ignored).
bool SiteChanged(const websocket::SiteConfig& current, const websocket::SiteConfig& expected);

}  // namespace norvan::client
