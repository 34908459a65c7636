#include "base/rate_limiter.h"

#include <gtest/gtest.h>

namespace norvan {
namespace {

using namespace std::chrono_literals;

IPAddr ip(const char* text) { return *IPAddr::Parse(text); }

// How many of `count` events from `source` at `now` pass.
int passed(SourceRateLimiter& limiter, const IPAddr& source, MonoTime now, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += limiter.Allow(source, now) ? 1 : 0;
  return n;
}

TEST(SourceRateLimiterTest, BurstThenRatePerSource) {
  FakeClock clock;
  SourceRateLimiter limiter({.perSecond = 10, .burst = 4});
  EXPECT_EQ(passed(limiter, ip("192.0.2.1"), clock.Now(), 10), 4);
  // Sources apart, an IPv4-mapped address is its IPv4 source, an IPv6 /64 is one source.
  EXPECT_EQ(passed(limiter, ip("192.0.2.2"), clock.Now(), 10), 4);
  EXPECT_EQ(passed(limiter, ip("::ffff:192.0.2.1"), clock.Now(), 1), 0);
  EXPECT_EQ(passed(limiter, ip("2001:db8::1"), clock.Now(), 3), 3);
  EXPECT_EQ(passed(limiter, ip("2001:db8::2"), clock.Now(), 3), 1);
  EXPECT_EQ(passed(limiter, ip("2001:db8:0:1::1"), clock.Now(), 1), 1);

  clock.Advance(200ms);  // two events' worth
  EXPECT_EQ(passed(limiter, ip("192.0.2.1"), clock.Now(), 10), 2);
  clock.Advance(10s);  // never more than a full burst
  EXPECT_EQ(passed(limiter, ip("192.0.2.1"), clock.Now(), 10), 4);
}

// A flood from ever new (spoofed) sources cannot grow the table past its bound; sources it
// knows go on, and idle ones are forgotten.
TEST(SourceRateLimiterTest, BoundedTableForgetsIdleSources) {
  FakeClock clock;
  SourceRateLimiter limiter({.perSecond = 10, .burst = 2, .maxSources = 100});
  ASSERT_TRUE(limiter.Allow(ip("198.51.100.1"), clock.Now()));
  int admitted = 1;
  for (int i = 0; i < 1000; ++i) admitted += limiter.Allow(IPAddr::V4(10, 0, i / 256, i % 256), clock.Now()) ? 1 : 0;
  EXPECT_EQ(admitted, 100);
  EXPECT_EQ(limiter.Size(), 100u);
  EXPECT_TRUE(limiter.Allow(ip("198.51.100.1"), clock.Now()));

  clock.Advance(2s);
  EXPECT_TRUE(limiter.Allow(ip("203.0.113.9"), clock.Now()));
  EXPECT_EQ(limiter.Size(), 1u);
}

}  // namespace
}  // namespace norvan
