#include "base/win32.h"

#include <new>

#include "base/pages.h"

namespace norvan {

std::size_t PageBuffer::PageSize() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
  const std::size_t page = PageSize();
  mapped_ = (size + page - 1) / page * page;
  if (mapped_ == 0) return;
  void* p = VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

void PageBuffer::Discard() {
  // MEM_RESET: the content need not be kept (never written to the paging file); unlocking
  // pages that are not locked takes them out of the working set at once. The range stays
  // committed, so there is no later commit that could fail.
  if (data_ == nullptr) return;
  VirtualAlloc(data_, mapped_, MEM_RESET, PAGE_READWRITE);
  VirtualUnlock(data_, mapped_);
}

}  // namespace norvan
