// Waiting for an atomic value to change, and waking the waiters. On Linux this is
// std::atomic::wait/notify_all (a futex). MinGW's libstdc++ has no native wait, and its
// fallback can miss the last notification and sleep for ever, so Windows uses the system's
// own WaitOnAddress/WakeByAddressAll on the atomic's storage.
#pragma once

#include <atomic>
#include <cstddef>

namespace norvan {

#ifdef _WIN32
namespace detail {
// Blocks while the `size` bytes at `address` equal those at `compare` (spurious returns are
// allowed; callers loop).
void WaitOnBytes(const volatile void* address, const void* compare, std::size_t size);
void WakeAllOnBytes(const volatile void* address);
}  // namespace detail
#endif

// Returns once `a` may no longer hold `old` (callers re-check in a loop, as with wait).
template <class T>
void AtomicWait(const std::atomic<T>& a, T old, std::memory_order order = std::memory_order_seq_cst) {
  static_assert(std::atomic<T>::is_always_lock_free && sizeof(T) <= 8);
#ifdef _WIN32
  if (a.load(order) == old) detail::WaitOnBytes(&a, &old, sizeof(T));
#else
  a.wait(old, order);
#endif
}

template <class T>
void AtomicNotifyAll(std::atomic<T>& a) {
#ifdef _WIN32
  detail::WakeAllOnBytes(&a);
#else
  a.notify_all();
#endif
}

}  // namespace norvan
