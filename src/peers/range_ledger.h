// Who carries each address range. Several sites may claim the same range (their remote
// subnets and one single-address range per alias address), but WireGuard routes a range
// through one peer only: the first claimant owns it; when the owner lets go, a remaining
// claimant is promoted; the route optimizer may move a shared range and records when it did,
// for its hold-down. Ranges are compared as texts, without normalisation.
//
// A value type with no engine or lock of its own: the peer manager keeps one under its lock,
// and undoes a change whose engine configuration failed as "save the ranges it touches, try,
// restore".
//
// Threads: not synchronised; the owner's lock covers it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"

namespace norvan::peers {

class RangeLedger {
 public:
  // Adds the site's claim; the first claimant owns the range, a later claim never displaces it.
  void Claim(int64_t site, const std::string& cidr);
  // Drops the site's claim. When the site owned the range and another claimant remains, that
  // one becomes the owner and is returned (any will do; the route optimizer corrects it later).
  // A range's last change goes with its last claim.
  std::optional<int64_t> Release(int64_t site, const std::string& cidr);

  std::optional<int64_t> Owner(const std::string& cidr) const;
  // The ranges of `claimList` the site owns, in the list's order, each once.
  std::vector<std::string> OwnedFrom(int64_t site, const std::vector<std::string>& claimList) const;
  // Every claimed range with its claimants, in text order.
  const std::map<std::string, std::set<int64_t>>& Claims() const { return claims_; }

  // Hands the range to the site (the route optimizer's move, or its undo).
  void SetOwner(const std::string& cidr, int64_t site) { owners_[cidr] = site; }
  // When the route optimizer last moved the range, if it did since the range was first claimed.
  std::optional<MonoTime> LastChange(const std::string& cidr) const;
  void RecordChange(const std::string& cidr, MonoTime at) { lastChange_[cidr] = at; }

  // The entries of some ranges, to put back with Restore.
  struct Entry {
    std::string cidr;
    std::optional<int64_t> owner;
    std::optional<std::set<int64_t>> claims;
    std::optional<MonoTime> lastChange;
  };
  using Saved = std::vector<Entry>;
  Saved Save(const std::vector<std::string>& cidrs) const;
  // Puts the saved ranges back as they were, absent entries included; a range saved twice
  // ends as it was first saved.
  void Restore(const Saved& saved);

 private:
  std::map<std::string, int64_t> owners_;
  std::map<std::string, std::set<int64_t>> claims_;
  std::map<std::string, MonoTime> lastChange_;
};

}  // namespace norvan::peers
