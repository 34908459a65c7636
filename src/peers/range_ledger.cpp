/*
 * Keeps three maps keyed by a range's text: its owner, its claimants and the time of its last
 * recorded move. Claiming and releasing keep the first two in step, so a range whose owner lets go
 * passes to another claimant if one is left. Save copies a range's entries from all three maps,
 * and Restore writes them back.
 */
#include "peers/range_ledger.h"

#include <algorithm>

namespace norvan::peers {

void RangeLedger::Claim(int64_t site, const std::string& cidr) {
  claims_[cidr].insert(site);
  // try_emplace leaves an existing owner alone: when site 7 claims a range and then site 3 does, 7
  // still owns it.
  owners_.try_emplace(cidr, site);
}

std::optional<int64_t> RangeLedger::Release(int64_t site, const std::string& cidr) {
  auto claims = claims_.find(cidr);
  if (claims != claims_.end()) {
    claims->second.erase(site);
    if (claims->second.empty()) {
      claims_.erase(claims);
      lastChange_.erase(cidr);
      // The end iterator now stands for "no claimant left", which the promotion step below tests.
      claims = claims_.end();
    }
  }
  auto owner = owners_.find(cidr);
  if (owner == owners_.end() || owner->second != site) return std::nullopt;
  owners_.erase(owner);
  if (claims == claims_.end()) return std::nullopt;
  // The set is ordered, so the lowest id is promoted: if 5 releases a range claimed by 3, 5 and 9,
  // 3 takes over.
  int64_t next = *claims->second.begin();
  owners_[cidr] = next;
  return next;
}

std::optional<int64_t> RangeLedger::Owner(const std::string& cidr) const {
  auto it = owners_.find(cidr);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RangeLedger::OwnedFrom(int64_t site, const std::vector<std::string>& claimList) const {
  std::vector<std::string> owned;
  for (const auto& cidr : claimList) {
    if (Owner(cidr) == site && std::find(owned.begin(), owned.end(), cidr) == owned.end()) owned.push_back(cidr);
  }
  return owned;
}

std::optional<MonoTime> RangeLedger::LastChange(const std::string& cidr) const {
  auto it = lastChange_.find(cidr);
  if (it == lastChange_.end()) return std::nullopt;
  return it->second;
}

RangeLedger::Saved RangeLedger::Save(const std::vector<std::string>& cidrs) const {
  Saved saved;
  saved.reserve(cidrs.size());
  for (const auto& cidr : cidrs) {
    Entry e{cidr, Owner(cidr), std::nullopt, LastChange(cidr)};
    if (auto it = claims_.find(cidr); it != claims_.end()) e.claims = it->second;
    saved.push_back(std::move(e));
  }
  return saved;
}

void RangeLedger::Restore(const Saved& saved) {
  // Last to first, so that a range saved twice ends with its oldest state.
  for (auto e = saved.rbegin(); e != saved.rend(); ++e) {
    if (e->owner) owners_[e->cidr] = *e->owner;
    else owners_.erase(e->cidr);
    if (e->claims) claims_[e->cidr] = *e->claims;
    else claims_.erase(e->cidr);
    if (e->lastChange) lastChange_[e->cidr] = *e->lastChange;
    else lastChange_.erase(e->cidr);
  }
}

}  // namespace norvan::peers
