/*
 * Exercises the record of which sites claim an address range and which one of them owns it,
 * without an engine or a manager. Scripts of claims and releases are played on a new ledger and
 * the owner, the promotions and the claimants compared; further tests cover listing a site's owned
 * ranges and undoing a change through Save and Restore. Ranges are keyed by their text, so a
 * lookup must spell a range exactly as the claim did.
 */
#include "peers/range_ledger.h"

#include <gtest/gtest.h>

namespace norvan::peers {
namespace {

using Sites = std::vector<int64_t>;

// Owner of each range after a script of claims ("+") and releases ("-"), with the
// promotions that the releases reported.
TEST(RangeLedger, OwnershipFollowsClaimsAndReleases) {
  struct Step {
    char op;
    int64_t site;
    const char* cidr;
    std::optional<int64_t> promoted;  // what a release returns
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int64_t> owner;  // of "10.0.0.0/8" at the end
    // In ascending site order, because the ledger keeps claimants in a set: claims by 2 and then 1
    // read back as {1, 2}.
    Sites claimants;
  } cases[] = {
      {"first claimant owns", {{'+', 2, "10.0.0.0/8", {}}, {'+', 1, "10.0.0.0/8", {}}}, 2, {1, 2}},
      {"owner leaves, a claimant is promoted",
       {{'+', 2, "10.0.0.0/8", {}}, {'+', 1, "10.0.0.0/8", {}}, {'-', 2, "10.0.0.0/8", 1}}, 1, {1}},
      {"a claimant that does not own leaves: no promotion",
       {{'+', 2, "10.0.0.0/8", {}}, {'+', 1, "10.0.0.0/8", {}}, {'-', 1, "10.0.0.0/8", {}}}, 2, {2}},
      {"last claimant leaves", {{'+', 2, "10.0.0.0/8", {}}, {'-', 2, "10.0.0.0/8", {}}}, {}, {}},
      {"release without a claim", {{'-', 3, "10.0.0.0/8", {}}}, {}, {}},
      {"texts are not normalised",
       {{'+', 1, "10.0.0.0/8", {}}, {'+', 2, "10.0.0.1/8", {}}, {'-', 1, "10.0.0.0/8", {}}}, {}, {}},
      {"a claim twice is one claim",
       {{'+', 1, "10.0.0.0/8", {}}, {'+', 1, "10.0.0.0/8", {}}, {'-', 1, "10.0.0.0/8", {}}}, {}, {}},
  };
  for (const auto& c : cases) {
    RangeLedger ledger;
    for (const auto& s : c.steps) {
      if (s.op == '+') {
        ledger.Claim(s.site, s.cidr);
      } else {
        // Empty unless the release took the range from its owner and another claimant was left to
        // promote.
        EXPECT_EQ(ledger.Release(s.site, s.cidr), s.promoted) << c.name;
      }
    }
    EXPECT_EQ(ledger.Owner("10.0.0.0/8"), c.owner) << c.name;
    auto it = ledger.Claims().find("10.0.0.0/8");
    Sites claimants = it == ledger.Claims().end() ? Sites{} : Sites(it->second.begin(), it->second.end());
    EXPECT_EQ(claimants, c.claimants) << c.name;
  }
}

TEST(RangeLedger, OwnedFromKeepsTheClaimListsOrderOnce) {
  RangeLedger ledger;
  ledger.Claim(1, "10.2.0.0/16");
  ledger.Claim(2, "10.1.0.0/16");
  ledger.Claim(1, "10.3.0.0/16");
  EXPECT_EQ(ledger.OwnedFrom(1, {"10.3.0.0/16", "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}),
            (std::vector<std::string>{"10.3.0.0/16", "10.2.0.0/16"}));
}

TEST(RangeLedger, RestorePutsBackWhatASaveSawAbsentEntriesIncluded) {
  const MonoTime t0 = MonoTime{} + std::chrono::hours(1);
  RangeLedger ledger;
  ledger.Claim(1, "10.1.0.0/16");
  ledger.Claim(2, "10.1.0.0/16");
  // Hands the range to the later claimant. Replaying the claims alone would make site 1 the owner,
  // so the expectation of 2 below proves that the owner itself was restored.
  ledger.SetOwner("10.1.0.0/16", 2);
  ledger.RecordChange("10.1.0.0/16", t0);

  // A change that touches a shared range and a new one, then is undone.
  auto saved = ledger.Save({"10.1.0.0/16", "10.9.0.0/16", "10.1.0.0/16"});
  ledger.Release(2, "10.1.0.0/16");
  ledger.Release(1, "10.1.0.0/16");
  ledger.Claim(3, "10.1.0.0/16");
  ledger.Claim(3, "10.9.0.0/16");
  ledger.Restore(saved);

  EXPECT_EQ(ledger.Owner("10.1.0.0/16"), 2);
  EXPECT_EQ(ledger.Claims().at("10.1.0.0/16"), (std::set<int64_t>{1, 2}));
  EXPECT_EQ(ledger.LastChange("10.1.0.0/16"), t0);
  // Save saw no entry for this range, so Restore has to erase the one that site 3's claim made.
  EXPECT_FALSE(ledger.Owner("10.9.0.0/16").has_value());
  EXPECT_FALSE(ledger.Claims().contains("10.9.0.0/16"));

  // The last change goes with the last claim.
  ledger.Release(1, "10.1.0.0/16");
  ledger.Release(2, "10.1.0.0/16");
  EXPECT_FALSE(ledger.LastChange("10.1.0.0/16").has_value());
}

}  // namespace
}  // namespace norvan::peers
