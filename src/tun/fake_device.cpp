/*
 * Moves whole packets through two queues in place of a kernel interface: Read waits for the first
 * packet and then takes only what is already queued, while Write does not wait and counts refused
 * packets as dropped.
 */
#include "tun/fake_device.h"

#include <cstring>

namespace norvan::tun {

Result<int> FakeDevice::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  if (bufs.empty()) return 0;
  auto first = fromHost_.Recv();
  if (!first) return Fail(ErrEOF());
  int count = 0;
  std::optional<std::vector<uint8_t>> p = std::move(first);
  while (p) {
    auto& buf = bufs[count];
    if (p->size() + static_cast<std::size_t>(offset) <= buf.size()) {
      if (!p->empty()) std::memcpy(buf.data() + offset, p->data(), p->size());
      sizes[count++] = static_cast<int>(p->size());
    }
    // Tested before the next TryRecv, so no packet leaves the queue without a buffer to go to.
    if (count == static_cast<int>(bufs.size())) break;
    p = fromHost_.TryRecv();
  }
  return count;
}

Result<int> FakeDevice::Write(std::span<std::span<uint8_t>> bufs, int offset) {
  if (toHost_.IsClosed()) return Fail(ErrEOF());
  int n = 0;
  for (auto& buf : bufs) {
    if (buf.size() <= static_cast<std::size_t>(offset)) continue;
    if (toHost_.TrySend(std::vector<uint8_t>(buf.begin() + offset, buf.end()))) {
      ++n;
    } else {
      ++dropped_;
    }
  }
  return n;
}

Status FakeDevice::Close() {
  fromHost_.Close();
  toHost_.Close();
  events_.Close();
  return {};
}

}  // namespace norvan::tun
