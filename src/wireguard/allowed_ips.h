// Allowed IPs: which peer owns an address. A path-compressed binary trie per address family
// answers longest-prefix matches; inserting a range gives it to the new owner (taking it from
// whoever had it), and a peer's ranges can be removed in one walk.
//
// Addresses are held left-aligned in 128 bits (IPv4 in the top 32), so a prefix test is one
// mask and compare at any depth.
//
// Threads: not thread-safe; the device guards it with a reader/writer lock (lookups on the
// packet paths share it, configuration takes it exclusively).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/netip.h"

namespace norvan::wg {

__extension__ typedef unsigned __int128 uint128_t;

// T is a pointer-like owner handle; a default-constructed T means "no owner".
template <class T>
class AllowedIPs {
 public:
  // Gives `prefix` (masked) to `owner`.
  void Insert(const Prefix& prefix, T owner) {
    if (!prefix.IsValid()) return;
    Family& f = family(prefix.addr);
    insert(f.root, toKey(prefix.addr), shift(prefix), owner);
  }

  // The owner of the longest prefix that contains the address, or T{}.
  T Lookup(const IPAddr& addr) const {
    return addr.Is4() ? LookupV4(addr.V4Bytes()) : addr.Is6() ? LookupV6(addr.data()) : T{};
  }
  T LookupV4(const uint8_t* four) const {
    uint32_t v;
    std::memcpy(&v, four, 4);
    return lookup(v4_.root.get(), uint128_t{__builtin_bswap32(v)} << 96);
  }
  T LookupV6(const uint8_t* sixteen) const {
    uint64_t hi, lo;
    std::memcpy(&hi, sixteen, 8);
    std::memcpy(&lo, sixteen + 8, 8);
    return lookup(v6_.root.get(), uint128_t{__builtin_bswap64(hi)} << 64 | __builtin_bswap64(lo));
  }

  // Removes `prefix` if `owner` holds it.
  void Remove(const Prefix& prefix, T owner) {
    if (!prefix.IsValid()) return;
    Family& f = family(prefix.addr);
    const uint128_t key = toKey(prefix.addr) & mask(shift(prefix));
    const uint8_t cidr = shift(prefix);
    removeIf(f.root, [&](const Node& n) { return n.cidr == cidr && n.key == key && n.owner == owner; });
  }
  // Removes every range of `owner`.
  void RemoveByOwner(T owner) {
    auto match = [&](const Node& n) { return n.owner == owner; };
    removeIf(v4_.root, match);
    removeIf(v6_.root, match);
  }
  void Clear() {
    v4_.root.reset();
    v6_.root.reset();
  }

  // Every (range, owner), IPv4 first, each family in address order.
  void ForEach(const std::function<void(const Prefix&, T)>& fn) const {
    walk(v4_.root.get(), false, fn);
    walk(v6_.root.get(), true, fn);
  }
  std::vector<Prefix> EntriesFor(T owner) const {
    std::vector<Prefix> out;
    ForEach([&](const Prefix& p, T o) {
      if (o == owner) out.push_back(p);
    });
    return out;
  }

 private:
  struct Node {
    uint128_t key = 0;  // masked to cidr bits
    uint8_t cidr = 0;   // in the 128-bit space: IPv4 /24 is 24 here too (left-aligned)
    T owner{};
    std::unique_ptr<Node> child[2];
  };
  struct Family {
    std::unique_ptr<Node> root;
  };

  static uint128_t mask(unsigned bits) { return bits == 0 ? 0 : ~uint128_t{0} << (128 - bits); }
  static unsigned bitAt(uint128_t key, unsigned i) { return static_cast<unsigned>(key >> (127 - i)) & 1; }
  static uint8_t shift(const Prefix& p) { return static_cast<uint8_t>(p.bits); }
  static unsigned commonBits(uint128_t a, uint128_t b, unsigned limit) {
    uint128_t x = a ^ b;
    unsigned lead;
    uint64_t hi = static_cast<uint64_t>(x >> 64), lo = static_cast<uint64_t>(x);
    if (hi != 0) {
      lead = static_cast<unsigned>(__builtin_clzll(hi));
    } else if (lo != 0) {
      lead = 64 + static_cast<unsigned>(__builtin_clzll(lo));
    } else {
      lead = 128;
    }
    return lead < limit ? lead : limit;
  }
  static uint128_t toKey(const IPAddr& a) {
    uint128_t k = 0;
    const uint8_t* d = a.data();
    for (std::size_t i = 0; i < a.size(); ++i) k = k << 8 | d[i];
    return a.Is4() ? k << 96 : k;
  }
  Family& family(const IPAddr& a) { return a.Is4() ? v4_ : v6_; }

  static void insert(std::unique_ptr<Node>& slot, uint128_t key, uint8_t cidr, T owner) {
    key &= mask(cidr);
    std::unique_ptr<Node>* at = &slot;
    for (;;) {
      Node* node = at->get();
      if (node == nullptr) {
        *at = makeNode(key, cidr, owner);
        return;
      }
      unsigned common = commonBits(node->key, key, std::min(node->cidr, cidr));
      if (common == node->cidr && node->cidr == cidr) {
        node->owner = owner;
        return;
      }
      if (common == node->cidr) {  // node's range contains the new one: descend
        at = &node->child[bitAt(key, node->cidr)];
        continue;
      }
      auto fresh = makeNode(key, cidr, owner);
      if (common == cidr) {  // the new range contains node: it becomes node's parent
        fresh->child[bitAt(node->key, cidr)] = std::move(*at);
        *at = std::move(fresh);
        return;
      }
      // They differ below both lengths: a branch without owner at the shared bits.
      auto branch = makeNode(key & mask(common), static_cast<uint8_t>(common), T{});
      branch->child[bitAt(node->key, common)] = std::move(*at);
      branch->child[bitAt(key, common)] = std::move(fresh);
      *at = std::move(branch);
      return;
    }
  }

  static std::unique_ptr<Node> makeNode(uint128_t key, uint8_t cidr, T owner) {
    auto n = std::make_unique<Node>();
    n->key = key;
    n->cidr = cidr;
    n->owner = owner;
    return n;
  }

  static T lookup(const Node* node, uint128_t key) {
    T found{};
    while (node != nullptr && ((key ^ node->key) & mask(node->cidr)) == 0) {
      if (node->owner != T{}) found = node->owner;
      if (node->cidr == 128) break;
      node = node->child[bitAt(key, node->cidr)].get();
    }
    return found;
  }

  // Clears the owner of matching nodes, then drops nodes that no longer carry an owner or a
  // branch.
  template <class Pred>
  static void removeIf(std::unique_ptr<Node>& slot, const Pred& match) {
    Node* node = slot.get();
    if (node == nullptr) return;
    removeIf(node->child[0], match);
    removeIf(node->child[1], match);
    if (node->owner != T{} && match(*node)) node->owner = T{};
    if (node->owner != T{}) return;
    if (!node->child[0] && !node->child[1]) {
      slot.reset();
    } else if (!node->child[0] || !node->child[1]) {
      std::unique_ptr<Node> only = std::move(node->child[0] ? node->child[0] : node->child[1]);
      slot = std::move(only);
    }
  }

  static void walk(const Node* node, bool v6, const std::function<void(const Prefix&, T)>& fn) {
    if (node == nullptr) return;
    if (node->owner != T{}) {
      uint8_t bytes[16];
      uint128_t k = node->key;
      for (int i = 15; i >= 0; --i, k >>= 8) bytes[i] = static_cast<uint8_t>(k);
      Prefix p{v6 ? IPAddr::FromV6Bytes(bytes) : IPAddr::FromV4Bytes(bytes), node->cidr};
      fn(p, node->owner);
    }
    walk(node->child[0].get(), v6, fn);
    walk(node->child[1].get(), v6, fn);
  }

  Family v4_;
  Family v6_;
};

}  // namespace norvan::wg
