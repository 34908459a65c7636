// The device's receiver indexes: every handshake in progress and every keypair has a random
// 32-bit local index that the peer puts in the messages it sends us. Looking one up gives the
// peer and, for transport messages, the keypair.
//
// Threads: any. Lock: mu_ is a leaf (nothing is called while it is held); the receive paths
// share it, handshakes take it exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "wireguard/noise/keypair.h"

namespace norvan::wg::device {

class Peer;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    noise::KeypairPtr keypair;  // null while the index names a handshake
  };

  // A fresh non-zero index naming a handshake of `peer`.
  uint32_t NewIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // The handshake's index now names the keypair it produced.
  void SwapIndexForKeypair(uint32_t index, const noise::KeypairPtr& keypair);
  void Delete(uint32_t index);
  void Delete(const noise::ReleasedIndexes& released) {
    for (uint32_t i : released.view()) Delete(i);
  }
  std::optional<Entry> Lookup(uint32_t index) const;
  // For batched lookups under one lock.
  std::shared_mutex& mutex() const { return mu_; }
  const Entry* LookupLocked(uint32_t index) const {
    auto it = map_.find(index);
    return it == map_.end() ? nullptr : &it->second;
  }
  void Clear();
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> map_;
};

}  // namespace norvan::wg::device
