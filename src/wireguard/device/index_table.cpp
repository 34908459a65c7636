/*
 * Entries start with a peer and no keypair, gain one by a swap, and last until deleted or cleared.
 */
#include "wireguard/device/index_table.h"

#include <mutex>

#include "wireguard/crypto/crypto.h"

namespace norvan::wg::device {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    uint32_t index = crypto::RandomUint32();
    if (index == 0) continue;
    std::unique_lock lock(mu_);
    // The insert is also the duplicate test: an index already taken leaves its entry untouched and
    // another is drawn.
    if (map_.try_emplace(index, Entry{peer, nullptr}).second) return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const noise::KeypairPtr& keypair) {
  std::unique_lock lock(mu_);
  auto it = map_.find(index);
  // An index already deleted stays deleted; map_[index] would bring it back without a peer.
  if (it != map_.end()) it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lock(mu_);
  map_.erase(index);
}

std::optional<IndexTable::Entry> IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lock(mu_);
  if (const Entry* e = LookupLocked(index)) return *e;
  return std::nullopt;
}

void IndexTable::Clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

std::size_t IndexTable::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace norvan::wg::device
