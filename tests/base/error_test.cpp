/*
 * Checks that wrapping an error joins the texts with ": " while keeping the inner error reachable,
 * that payloads and kinds are found through any wrapping used here, and that Result and Status
 * carry either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace norvan {
namespace {

struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int c) : code(c) {}
  int code;
};

Result<int> parse(bool ok) {
  if (!ok) return Fail("bad input");
  return 7;
}

TEST(Error, WrappingPrintsPrefixAndKeepsCause) {
  Error inner("unexpected end of JSON input");
  Error mid = Error::Wrap("failed to parse config file", inner);
  Error outer = Error::Wrap("failed to load config file", mid);
  EXPECT_EQ(outer.message(),
            "failed to load config file: failed to parse config file: unexpected end of JSON input");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), mid.message());
  EXPECT_EQ(outer.cause()->cause()->message(), "unexpected end of JSON input");
}

TEST(Error, PayloadAndKindFoundThroughWrapping) {
  Error auth = Error("authentication failed with status 403").WithPayload(StatusPayload(403));
  Error wrapped = Error::Wrap("failed to get token", Error::Wrap("connect", auth));
  // The payload sits two wraps down, so As has to walk the chain of causes. It returns null when
  // no error in the chain has that type.
  ASSERT_NE(wrapped.As<StatusPayload>(), nullptr);
  EXPECT_EQ(wrapped.As<StatusPayload>()->code, 403);
  EXPECT_EQ(Error("plain").As<StatusPayload>(), nullptr);

  Error eof = Error::Wrap("read", ErrEOF());
  EXPECT_TRUE(eof.Is(ErrorKind::EndOfFile));
  EXPECT_FALSE(eof.Is(ErrorKind::Closed));
}

TEST(Error, ResultCarriesValueOrError) {
  auto good = parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  auto bad = parse(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad input");
  // The declared return type turns what Failf yields into a Status, whose error() can then be
  // read.
  auto f = []() -> Status { return Failf("invalid port range: min={}, max={}", 5, 4); }();
  EXPECT_EQ(f.error().message(), "invalid port range: min=5, max=4");
  EXPECT_EQ(ErrnoError("open /x", ENOENT).message(), "open /x: no such file or directory");
  // The errno is mapped to a kind as well as to text, so callers can test for NotFound without
  // comparing messages.
  EXPECT_TRUE(ErrnoError("open /x", ENOENT).Is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace norvan
