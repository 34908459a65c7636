#include "base/json_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace norvan {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
  struct {
    std::string text;
    bool tooDeep;
  } cases[] = {
      {"", false},
      {nested(64), false},
      {nested(65), true},
      {nested(64) + nested(64), false},  // siblings do not add up
      {std::string(65, '{'), true},      // unbalanced input counts as it opens
      {"[" + std::string(70, ']') + nested(64), false},  // stray closers never go below zero
      {"{\"a\":" + nested(63) + "}", false},
      {"{\"a\":" + nested(64) + "}", true},
      {"\"" + std::string(100, '[') + "\"", false},  // brackets in a string
      {"[\"\\\"" + std::string(100, '[') + "\"]", false},  // an escaped quote does not end it
      {"[\"\\\\\"" + nested(64) + "]", true},  // an escaped backslash does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(JsonNestingExceeds(c.text), c.tooDeep);
  }
  EXPECT_TRUE(JsonNestingExceeds(nested(3), 2));
  EXPECT_EQ(CheckJsonDepth(nested(65)).error().message(), "JSON nesting deeper than 64 levels");
  EXPECT_TRUE(CheckJsonDepth(nested(200000)).error().message().starts_with("JSON nesting deeper"));
}

}  // namespace
}  // namespace norvan
