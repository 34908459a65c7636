/*
 * Backs PageBuffer with private anonymous mmap regions.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "base/pages.h"

namespace norvan {

std::size_t PageBuffer::PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  const std::size_t page = PageSize();
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192. A size
  // of 0 maps nothing and leaves data_ null, which the destructor and Discard check for.
  mapped_ = (size + page - 1) / page * page;
  if (mapped_ == 0) return;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) munmap(data_, mapped_);
}

void PageBuffer::Discard() {
  // Private anonymous pages: dropped at once, refilled with zeros on the next touch.
  if (data_ != nullptr) madvise(data_, mapped_, MADV_DONTNEED);
}

}  // namespace norvan
