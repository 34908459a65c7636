/*
 * Checks which entries LogRingBuffer keeps when it runs out of slots or bytes, and what GetRecent
 * returns from them. Entries come back oldest first and IDs grow by one with each push, so the
 * tests use gaps in the IDs to detect entries lost from the middle. Limits are passed to the
 * constructor in the order entries, total bytes, bytes per entry.
 */
#include "logger/ring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvan::logger {
namespace {

TEST(LogRing, KeepsNewestEntriesWithContinuousIds) {
  LogRingBuffer ring(1000);
  for (int i = 1; i <= 1001; ++i) ring.Push("info", "m" + std::to_string(i));
  auto all = ring.GetRecent(0, "");
  ASSERT_EQ(all.size(), 1000u);
  // 1001 pushes into 1000 slots drop only ID 1, so index 0 holds ID 2 and index 999 holds ID 1001.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ID, static_cast<int64_t>(i + 2));
  EXPECT_EQ(all.front().Message, "m2");
  EXPECT_EQ(all.back().Message, "m1001");
  EXPECT_EQ(ring.GetRecent(5000, "").size(), 1000u);

  ring.Clear();
  EXPECT_TRUE(ring.GetRecent(0, "").empty());
  ring.Push("warn", "after clear");
  auto one = ring.GetRecent(0, "all");
  ASSERT_EQ(one.size(), 1u);
  // Clear empties the ring but does not restart the numbering.
  EXPECT_EQ(one[0].ID, 1002);
}

TEST(LogRing, FiltersByExactLowerCaseLevel) {
  LogRingBuffer ring(50);
  for (int i = 0; i < 20; ++i) ring.Push(i % 2 ? "error" : "info", "m" + std::to_string(i));
  // Odd values of i are errors, m1 to m19. The limit counts matching entries from the newest back,
  // which leaves m11, m13, m15, m17 and m19.
  auto errors = ring.GetRecent(5, "error");
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0].Message, "m11");
  EXPECT_EQ(errors[4].Message, "m19");
  EXPECT_TRUE(ring.GetRecent(0, "INFO").empty());
  EXPECT_EQ(ring.GetRecent(0, "all").size(), 20u);
  // A negative limit means no limit, just as zero does.
  EXPECT_EQ(ring.GetRecent(-3, "").size(), 20u);
  EXPECT_EQ(ring.GetRecent(3, "").size(), 3u);
}

TEST(LogRing, EntryJson) {
  LogEntry e{7, WallClock::now(), "info", "hello"};
  nlohmann::json j = e;
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["message"], "hello");
  EXPECT_TRUE(j["timestamp"].is_string());
}

}  // namespace
}  // namespace norvan::logger

namespace norvan::logger {
namespace {

TEST(LogRing, BoundsItsBytesAsWellAsItsEntries) {
  LogRingBuffer ring(1000, 64 << 10, 4 << 10);
  // Every message is cut to the entry limit, with the marker.
  ring.Push("info", std::string(1 << 20, 'a'));
  auto one = ring.GetRecent(0, "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].Message.starts_with(std::string(4096, 'a') + "...[")) << one[0].Message.substr(4090, 40);

  // Long lines push out the oldest once the byte budget is reached; the newest stays.
  for (int i = 0; i < 200; ++i) ring.Push("info", std::to_string(i) + std::string(3000, 'b'));
  auto held = ring.GetRecent(0, "");
  EXPECT_LT(held.size(), 200u);
  // 64 KiB holds about 21 messages of 3000 bytes; 10 leaves slack for overhead.
  EXPECT_GE(held.size(), 10u);
  EXPECT_TRUE(held.back().Message.starts_with("199"));
  EXPECT_LE(ring.HeldBytes(), std::size_t{64 << 10});
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i].ID, held[i - 1].ID + 1) << "oldest go first";

  // Short lines fill the ring up to its entry count again, and the long buffers are gone.
  for (int i = 0; i < 1000; ++i) ring.Push("debug", "short " + std::to_string(i));
  EXPECT_EQ(ring.GetRecent(0, "").size(), 1000u);
  // 40 KiB is about 40 bytes for each of the 1000 entries, which fails if slots hold on to their
  // old 3000-byte buffers.
  EXPECT_LT(ring.HeldBytes(), std::size_t{40 << 10});

  ring.Clear();
  ring.Push("info", std::string(2000, 'c'));
  EXPECT_EQ(ring.GetRecent(0, "").size(), 1u);
}

TEST(LogRing, DefaultRingStaysWithinItsBudget) {
  LogRingBuffer ring;
  for (int i = 0; i < 3000; ++i) ring.Push("info", std::string(64 << 10, 'x'));
  EXPECT_LE(ring.HeldBytes(), LogRingBuffer::kDefaultMaxBytes);
  // The lower bound catches a ring that meets its budget by throwing away too much.
  EXPECT_GE(ring.GetRecent(0, "").size(), 100u);
}

}  // namespace
}  // namespace norvan::logger
