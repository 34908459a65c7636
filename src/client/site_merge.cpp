/*
 * Applies a partial site record to a stored one and tells beforehand whether that would matter.
 * Both functions read an empty text, a zero port or an absent list as "not sent", so such a field
 * neither overwrites nor counts as a change. They must cover the same fields: a change to one that
 * MergeSite applies but SiteChanged ignores would not lead to an update by itself.
 */
#include "client/site_merge.h"

#include <algorithm>
#include <string>
#include <vector>

namespace norvan::client {

namespace {

// Takes copies so that sorting leaves the callers' lists alone. Duplicates count: {a, a, b} and
// {a, b, b} differ.
bool sameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::vector<std::string> aliasKeys(const std::optional<std::vector<websocket::Alias>>& aliases) {
  std::vector<std::string> keys;
  if (aliases) {
    for (const auto& a : *aliases) keys.push_back(a.Name + "|" + a.Address);
  }
  return keys;
}

bool textChanged(const std::string& current, const std::string& expected) {
  return !expected.empty() && expected != current;
}

}  // namespace

websocket::SiteConfig MergeSite(const websocket::SiteConfig& stored, const websocket::SiteConfig& update) {
  websocket::SiteConfig merged = stored;
  if (!update.Endpoint.empty()) merged.Endpoint = update.Endpoint;
  if (!update.RelayEndpoint.empty()) merged.RelayEndpoint = update.RelayEndpoint;
  if (!update.PublicKey.empty()) merged.PublicKey = update.PublicKey;
  if (!update.ServerIP.empty()) merged.ServerIP = update.ServerIP;
  if (update.ServerPort != 0) merged.ServerPort = update.ServerPort;
  if (update.RemoteSubnets) merged.RemoteSubnets = update.RemoteSubnets;
  if (update.Aliases) merged.Aliases = update.Aliases;
  return merged;
}

bool SiteChanged(const websocket::SiteConfig& current, const websocket::SiteConfig& expected) {
  if (textChanged(current.Endpoint, expected.Endpoint) || textChanged(current.RelayEndpoint, expected.RelayEndpoint) ||
      textChanged(current.PublicKey, expected.PublicKey) || textChanged(current.ServerIP, expected.ServerIP)) {
    return true;
  }
  if (expected.ServerPort != 0 && expected.ServerPort != current.ServerPort) return true;
  if (expected.RemoteSubnets &&
      !sameMultiset(current.RemoteSubnets.value_or(std::vector<std::string>{}), *expected.RemoteSubnets)) {
    return true;
  }
  // An absent stored list and an explicit empty one both give no keys, so they compare equal.
  if (expected.Aliases && !sameMultiset(aliasKeys(current.Aliases), aliasKeys(expected.Aliases))) return true;
  return false;
}

}  // namespace norvan::client
