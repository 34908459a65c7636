// Large buffers taken straight from the system's page allocator, so that their pages can be
// given back while the buffers sit unused. A page becomes resident when it is first written;
// Discard returns the pages to the system, and the buffer's content is undefined afterwards
// (zeros on Linux) until it is written again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvan {

class PageBuffer {
 public:
  // Throws std::bad_alloc when the system has no room for `size` bytes of address space.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives back the pages of the whole buffer. The caller guarantees that nothing reads or
  // writes the buffer meanwhile (a concurrent write could be lost).
  void Discard();

  static std::size_t PageSize();

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // size_ rounded up to whole pages
};

}  // namespace norvan
