/*
 * Logs a few records through Logger and compares what comes out: the text captured by an in-memory
 * StringWriter, the parsed JSON, or the entries that reached the ring. The ring behind
 * GlobalLogBuffer() and the logger behind Get() are shared by the whole process, so tests that
 * count ring entries clear it before logging, and the test that redirects Get() ends by pointing
 * it at stdout again. The fatal path runs in a child process, and Clip is also tested on its own.
 */
#include "support/scoped_env.h"
#include "logger/logger.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/ring.h"

namespace norvan::logger {
namespace {

struct Captured {
  // Shared, so the test can still read the buffer that the logger writes to.
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
};

TEST(Logger, TextLinesAndThreshold) {
  Captured c;
  Logger log(c.out, false);
  log.Info("Shutdown complete");
  log.Warn("peer {} has {} routes", "site-1", 3);
  log.SetLevel(LogLevel::Warn);
  log.Info("hidden");
  log.Error("visible");
  std::string text = c.out->Text();
  // The pattern must match the whole text, so a "hidden" line anywhere would fail it. The class
  // with {19} covers a timestamp such as 2020/01/01 00:00:00, which is 19 characters long.
  std::regex line(R"(^INFO: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Shutdown complete\n)"
                  R"(WARN: [0-9/ :]{19} peer site-1 has 3 routes\n)"
                  R"(ERROR: [0-9/ :]{19} visible\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logger, MessageWithoutArgumentsIsWrittenAsItStands) {
  Captured c;
  Logger log(c.out, false);
  // Read as a format string, these braces would be an invalid placeholder. Without arguments the
  // text must bypass formatting.
  log.Info("100% done {not a placeholder}");
  EXPECT_NE(c.out->Text().find(" 100% done {not a placeholder}\n"), std::string::npos);
}

TEST(Logger, SensitiveAttributesAreRedactedInBothFormats) {
  struct Case {
    const char* key;
    bool redacted;
  } cases[] = {{"apiToken", true}, {"privateKey", true}, {"CLIENT_SECRET", true},
               {"Password", true}, {"passwd", true},     {"certKey", true},
               {"endpoint", false}, {"siteId", false}};
  for (bool json : {false, true}) {
    for (const auto& k : cases) {
      Captured c;
      Logger log(c.out, json);
      Attr attrs[] = {{k.key, "s3cr3t-value"}};
      log.Log(LogLevel::Info, "msg", attrs);
      std::string text = c.out->Text();
      // Comparing with k.redacted checks both directions: a sensitive key must hide its value, and
      // an ordinary key must still show it.
      EXPECT_EQ(text.find("s3cr3t-value") == std::string::npos, k.redacted) << k.key << " " << text;
      EXPECT_EQ(text.find("***REDACTED***") != std::string::npos, k.redacted) << k.key;
    }
  }
  Captured c;
  Logger log(c.out, false);
  Attr attrs[] = {{"siteId", "7"}, {"userToken", "abc"}};
  log.Log(LogLevel::Info, "connected", attrs);
  EXPECT_NE(c.out->Text().find(" connected siteId=7 userToken=***REDACTED***\n"), std::string::npos);
}

TEST(Logger, JsonLinesCarryTimeLevelAndMessage) {
  Captured c;
  Logger log(c.out, true);
  log.Warn("disk {}", "full");
  // parse throws on anything after the first JSON value, so this also proves that one record gives
  // exactly one object.
  auto j = nlohmann::json::parse(c.out->Text());
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "disk full");
  // The offset may be Z or numeric, so the test passes in any time zone.
  std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}))");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << j["time"];
}

TEST(Logger, FormatChosenFromEnvironmentWithoutRegardToCase) {
  for (const char* var : {"LOG_FORMAT", "CLIENT_LOG_FORMAT", "NORVAN_LOG_FORMAT"}) {
    testing::SetEnv(var, "JSON");
    // A new Logger is built for each variable because the format is picked at construction.
    // Unsetting the variable afterwards keeps it from deciding the next round.
    EXPECT_TRUE(Logger().IsJSON()) << var;
    testing::UnsetEnv(var);
  }
  testing::SetEnv("LOG_FORMAT", "text");
  EXPECT_FALSE(Logger().IsJSON());
  testing::UnsetEnv("LOG_FORMAT");
}

TEST(Logger, TextRecordsFeedTheRingAndOutputCanBeSwapped) {
  Captured first, second;
  Logger log(first.out, false);
  GlobalLogBuffer().Clear();
  log.Error("boom {}", 1);
  log.SetOutput(second.out);
  log.Info("after swap");
  EXPECT_EQ(first.out->Text().find("after swap"), std::string::npos);
  EXPECT_NE(second.out->Text().find("after swap"), std::string::npos);
  auto recent = GlobalLogBuffer().GetRecent(0, "");
  ASSERT_EQ(recent.size(), 2u);
  // The ring stores levels in lower case, although the text line says ERROR.
  EXPECT_EQ(recent[0].Level, "error");
  EXPECT_EQ(recent[0].Message, "boom 1");
  EXPECT_EQ(recent[1].Level, "info");
}

TEST(Logger, WireGuardAdapterPrefixesAndDropsKeepalives) {
  auto out = std::make_shared<StringWriter>();
  Logger& global = Get();
  global.SetOutput(out);
  global.SetLevel(LogLevel::Debug);
  auto wg = GetWireGuardLogger("wireguard: ");
  // The level is Debug here, so the missing keepalive line is the adapter's filtering and not the
  // threshold.
  wg.Verbosef("peer({}) - Sending keepalive packet", "abc");
  wg.Verbosef("peer({}) - Received handshake response", "abc");
  wg.Errorf("Failed to send data packets: {}", "closed");
  std::string text = out->Text();
  EXPECT_EQ(text.find("keepalive"), std::string::npos);
  EXPECT_NE(text.find("DEBUG: "), std::string::npos);
  EXPECT_NE(text.find(" wireguard: peer(abc) - Received handshake response\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR: "), std::string::npos);
  EXPECT_NE(text.find(" wireguard: Failed to send data packets: closed\n"), std::string::npos);
  global.SetOutput(StdoutWriter());
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  // The child's stderr is what EXPECT_EXIT matches against the pattern, hence StderrWriter and not
  // a StringWriter.
  EXPECT_EXIT(
      {
        Logger log(StderrWriter(), false);
        log.Fatal("Error decoding base64: {}", "illegal base64 data at input byte 0");
      },
      ::testing::ExitedWithCode(1), "FATAL: .* Error decoding base64: illegal base64 data");
}

}  // namespace
}  // namespace norvan::logger

namespace norvan::logger {
namespace {

TEST(Clip, KeepsShortValuesAndCutsLongOnesBetweenCharacters) {
  struct {
    std::string value;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcd...[2 more bytes]"},
      // "é" is two bytes: a cut in its middle backs off to before it.
      {"abc\xC3\xA9xyz", 4, "abc...[5 more bytes]"},
      {"ab\xE4\xB8\xADxyz", 4, "ab...[6 more bytes]"},
  };
  // In the last case the value has 8 bytes and the three-byte character starts at byte 2. A cut at
  // 4 would split it, so only "ab" is kept and 6 bytes are reported as dropped.
  for (const auto& c : cases) EXPECT_EQ(Clip(c.value, c.max), c.want) << c.value;
  std::string mib(1 << 20, 'x');
  // 1048576 - 1048320 = 256, so this also pins kMaxLoggedValueBytes at 256.
  EXPECT_EQ(Clip(mib), std::string(kMaxLoggedValueBytes, 'x') + "...[1048320 more bytes]");
}

TEST(Logger, OverlongMessagesAreCutInFileAndRing) {
  for (bool json : {false, true}) {
    Captured c;
    Logger log(c.out, json);
    GlobalLogBuffer().Clear();
    log.Info("value={}", std::string(3 << 20, 'v'));
    std::string text = c.out->Text();
    // The extra 256 bytes leave room for the time, the level, the cut marker and the JSON syntax.
    EXPECT_LT(text.size(), kMaxMessageBytes + 256);
    // The limit applies to the finished message, so the 6 bytes of "value=" count towards the
    // dropped total.
    EXPECT_NE(text.find("...[" + std::to_string((3 << 20) + 6 - kMaxMessageBytes) + " more bytes]"),
              std::string::npos);
    if (!json) {
      auto held = GlobalLogBuffer().GetRecent(0, "");
      ASSERT_EQ(held.size(), 1u);
      // The ring has an entry limit of its own; the 32 bytes are room for the marker.
      EXPECT_LE(held[0].Message.size(), LogRingBuffer::kDefaultMaxEntryBytes + 32);
    }
  }
}

}  // namespace
}  // namespace norvan::logger
