// The trie against a naive model: random ranges, owners, removals and lookups.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "wireguard/allowed_ips.h"

namespace norvan::wg {
namespace {

struct Model {
  std::map<std::pair<IPAddr, int>, int> ranges;  // masked prefix -> owner

  void Insert(const Prefix& p, int owner) { ranges[{p.Masked().addr, p.bits}] = owner; }
  void Remove(const Prefix& p, int owner) {
    auto it = ranges.find({p.Masked().addr, p.bits});
    if (it != ranges.end() && it->second == owner) ranges.erase(it);
  }
  void RemoveByOwner(int owner) { std::erase_if(ranges, [&](const auto& e) { return e.second == owner; }); }
  int Lookup(const IPAddr& a) const {
    int best = -1, owner = 0;
    for (const auto& [k, o] : ranges) {
      Prefix p{k.first, k.second};
      if (k.first.family() == a.family() && p.Contains(a) && k.second > best) {
        best = k.second;
        owner = o;
      }
    }
    return owner;
  }
};

IPAddr randomAddr(std::mt19937& rng, bool v6) {
  // Few distinct high bytes so that ranges nest and collide often.
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] = static_cast<uint8_t>(rng() % 3);
  b[1] = static_cast<uint8_t>(rng() % 4);
  return v6 ? IPAddr::FromV6Bytes(b) : IPAddr::FromV4Bytes(b);
}

TEST(AllowedIPsTest, MatchesNaiveModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    AllowedIPs<intptr_t> trie;
    Model model;
    for (int op = 0; op < 400; ++op) {
      bool v6 = rng() % 2;
      int maxBits = v6 ? 128 : 32;
      Prefix p{randomAddr(rng, v6), static_cast<int>(rng() % (maxBits + 1))};
      if (rng() % 4 == 0) p.bits = static_cast<int>(rng() % 17);  // short ones cover many
      int owner = 1 + static_cast<int>(rng() % 6);
      switch (rng() % 10) {
        case 0:
          trie.Remove(p, owner);
          model.Remove(p, owner);
          break;
        case 1:
          if (rng() % 4 == 0) {
            trie.RemoveByOwner(owner);
            model.RemoveByOwner(owner);
          }
          break;
        default:
          trie.Insert(p, owner);
          model.Insert(p, owner);
      }
      for (int q = 0; q < 8; ++q) {
        IPAddr a = randomAddr(rng, rng() % 2);
        ASSERT_EQ(trie.Lookup(a), model.Lookup(a)) << a.ToString() << " round " << round << " op " << op;
      }
    }
    std::size_t entries = 0;
    trie.ForEach([&](const Prefix& p, intptr_t owner) {
      ++entries;
      auto it = model.ranges.find({p.addr, p.bits});
      ASSERT_NE(it, model.ranges.end()) << p.ToString();
      EXPECT_EQ(it->second, owner);
    });
    EXPECT_EQ(entries, model.ranges.size());
  }
}

TEST(AllowedIPsTest, RangesMoveBetweenOwnersAndMask) {
  AllowedIPs<intptr_t> trie;
  trie.Insert(*Prefix::Parse("10.1.2.3/16"), 1);
  trie.Insert(*Prefix::Parse("10.1.0.0/24"), 2);
  trie.Insert(*Prefix::Parse("::/0"), 3);
  EXPECT_EQ(trie.EntriesFor(1), std::vector<Prefix>{*Prefix::Parse("10.1.0.0/16")});
  EXPECT_EQ(trie.Lookup(*IPAddr::Parse("10.1.0.9")), 2);
  EXPECT_EQ(trie.Lookup(*IPAddr::Parse("10.1.9.9")), 1);
  EXPECT_EQ(trie.Lookup(*IPAddr::Parse("10.2.0.1")), 0);
  EXPECT_EQ(trie.Lookup(*IPAddr::Parse("2001:db8::1")), 3);

  trie.Insert(*Prefix::Parse("10.1.0.0/16"), 2);  // moves to owner 2
  EXPECT_TRUE(trie.EntriesFor(1).empty());
  trie.RemoveByOwner(2);
  EXPECT_EQ(trie.Lookup(*IPAddr::Parse("10.1.0.9")), 0);
  EXPECT_EQ(trie.Lookup(*IPAddr::Parse("::1")), 3);
}

}  // namespace
}  // namespace norvan::wg
