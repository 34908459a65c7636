/*
 * Checks text output that has to match Go's formatting byte for byte: durations, quoted strings,
 * floats, lists, maps and records. Most tests are tables of an input and the text Go prints for
 * it. V picks the form for a value's type and is tested alongside the specific formatters.
 * Duration parsing is tested as well, with its error messages.
 */
#include "base/gofmt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norvan::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(GoFormat, Durations) {
  // Zero units are kept below the largest one (10m0s) but not above it. Under a second the unit
  // shrinks to ms, µs or ns. The minimum int64 has no positive counterpart, so its sign cannot be
  // removed by plain negation.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {3s, "3s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {500ms, "500ms"},
      {2h, "2h0m0s"},
      {3h + 25min + 45s + 500ms, "3h25m45.5s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {-3s, "-3s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(GoFormat, ParseDuration) {
  // An empty optional marks text that must be refused. A bare "0" needs no unit, but "3" does.
  // 9999999999999h is well formed but overflows, since int64 nanoseconds end near 2562047 hours.
  struct Case {
    const char* text;
    std::optional<Duration> want;
  } cases[] = {
      {"3s", 3s},         {"1.5s", 1500ms},   {"1m30s", 90s},      {"500ms", 500ms},
      {"0", 0s},          {"-2h45m", -(2h + 45min)}, {"+5s", 5s},   {"1us", 1us},
      {"1\xC2\xB5s", 1us}, {".5s", 500ms},     {"1.s", 1s},         {"10ns", 10ns},
      {"abc", std::nullopt}, {"", std::nullopt}, {"3", std::nullopt}, {"3x", std::nullopt},
      {"s", std::nullopt}, {".s", std::nullopt}, {"9999999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(ParseDuration("abc").error().message(), "time: invalid duration \"abc\"");
  EXPECT_EQ(ParseDuration("3").error().message(), "time: missing unit in duration \"3\"");
  EXPECT_EQ(ParseDuration("3x").error().message(), "time: unknown unit \"x\" in duration \"3x\"");
}

TEST(GoFormat, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"hello", "\"hello\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\"\xe4\xbd\xa0\xe5\xa5\xbd\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(GoFormat, FloatsLikePercentV) {
  // The shortest digits that identify the value are used. The exponent form starts at 1e+06 on the
  // large side (123456 stays plain) and below 0.0001 on the small side, with at least two exponent
  // digits.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},       {1, "1"},             {1.5, "1.5"},
      {100000, "100000"}, {123456, "123456"}, {1e6, "1e+06"},       {1234567, "1.234567e+06"},
      {1.7e9, "1.7e+09"}, {123456789, "1.23456789e+08"},         {0.0001, "0.0001"},
      {1e-5, "1e-05"},    {-2.5e-7, "-2.5e-07"}, {-2.25, "-2.25"},  {0.1, "0.1"},
      {1e21, "1e+21"},    {12.5e-3, "0.0125"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
    EXPECT_EQ(V(c.v), c.want) << c.want;
  }
}

TEST(GoFormat, ListsMapsAndRecords) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  // The entries are given out of order and come out sorted by key.
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(V(std::optional<int>()), "<nil>");
  EXPECT_EQ(V(true), "true");
  // Fields print in the order they are added, each formatted by its type: the list in brackets and
  // 1500ms as 1.5s.
  std::string rec = GoRecord()
                        .Field("SiteID", 3)
                        .Field("Name", std::string("office"))
                        .Field("Subnets", std::vector<std::string>{"10.0.0.0/24"})
                        .Field("Relay", false)
                        .Field("Interval", 1500ms)
                        .Str();
  EXPECT_EQ(rec, "{SiteID:3 Name:office Subnets:[10.0.0.0/24] Relay:false Interval:1.5s}");
  EXPECT_EQ(GoRecord().Str(), "{}");
}

}  // namespace
}  // namespace norvan::gofmt

#include "base/strings.h"

namespace norvan {
namespace {

// Only the ends are trimmed: the blank inside "a b" stays, and a string of nothing but blanks
// becomes empty.
TEST(StringsTest, TrimSpace) {
  EXPECT_EQ(TrimSpace("  10.0.0.0/8\t\r\n"), "10.0.0.0/8");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

}  // namespace
}  // namespace norvan
