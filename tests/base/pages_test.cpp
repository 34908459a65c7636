// Page-backed buffers: usable at once, and again after their pages went back.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "base/pages.h"

namespace norvan {
namespace {

TEST(PageBufferTest, DiscardKeepsTheBufferUsable) {
  for (std::size_t size : {std::size_t{1}, PageBuffer::PageSize(), 3 * PageBuffer::PageSize() + 5, std::size_t{1} << 20}) {
    PageBuffer buf(size);
    ASSERT_NE(buf.data(), nullptr);
    EXPECT_EQ(buf.size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % PageBuffer::PageSize(), 0u);
    std::memset(buf.data(), 0xab, size);
    buf.Discard();
    buf.Discard();  // twice is harmless
    std::memset(buf.data(), 0x5c, size);
    EXPECT_TRUE(std::all_of(buf.data(), buf.data() + size, [](uint8_t b) { return b == 0x5c; })) << size;
  }
  PageBuffer empty(0);
  empty.Discard();
  EXPECT_EQ(empty.data(), nullptr);
}

}  // namespace
}  // namespace norvan
