/*
 * Checks that Base64 text survives encoding and decoding, that malformed text is refused with the
 * byte offset Go would report, and that hex output is lower case with leading zeros kept.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace norvan {
namespace {

// Folds value and error into one string, so a table row can state either outcome.
std::string decoded(std::string_view in) {
  auto r = Base64Decode(in);
  if (!r) return "error: " + r.error().message();
  return std::string(r->begin(), r->end());
}

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 6 reach every remainder modulo 3, hence no padding, one "=" and two.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(decoded(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foob")), "Zm9vYg==");
}

TEST(Base64, DecodesLikeGoStdEncoding) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmE=", "fooba"},
      {"Zm9vYg==\n", "foob"},
      {"Zm9vYg", "error: illegal base64 data at input byte 4"},
      {"Zm9vYg=", "error: illegal base64 data at input byte 7"},
      {"Zm9vY===", "error: illegal base64 data at input byte 5"},
      {"Zm9v!mFy", "error: illegal base64 data at input byte 4"},
      {"Zm9vYg==Zm9v", "error: illegal base64 data at input byte 8"},
      {"=", "error: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.want) << c.in;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(b), "000fa0ff");
}

}  // namespace
}  // namespace norvan
