#include "websocket/frame.h"

#include <gtest/gtest.h>

namespace norvan::websocket {
namespace {

TEST(Frame, TextAndGzipFramesCarryTheSameEnvelope) {
  std::string text = R"({"type":"client/sync","data":{"sites":[]},"configVersion":4})";
  for (bool binary : {false, true}) {
    auto msg = DecodeFrame(binary, binary ? GzipCompress(text) : text);
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(msg->Type, "client/sync");
    EXPECT_EQ(msg->ConfigVersion, 4);
  }
  // Concatenated gzip members form one stream.
  auto twoMembers = GunzipMessage(GzipCompress("ab") + GzipCompress("cd"));
  ASSERT_TRUE(twoMembers);
  EXPECT_EQ(*twoMembers, "abcd");
}

TEST(Frame, BadFramesNameTheirStage) {
  std::string gz = GzipCompress(R"({"type":"x"})");
  std::string corrupt = gz;
  corrupt[12] ^= 0x5a;
  std::string badChecksum = gz;
  badChecksum[badChecksum.size() - 6] ^= 1;
  struct Case {
    bool binary;
    std::string payload;
    std::string error;
  } cases[] = {
      {true, "plain text", "failed to create gzip reader: gzip: invalid header"},
      {true, "", "failed to create gzip reader: EOF"},
      {true, gz.substr(0, 5), "failed to create gzip reader: unexpected EOF"},
      {true, gz.substr(0, gz.size() - 3), "failed to decompress message: unexpected EOF"},
      {true, badChecksum, "failed to decompress message: gzip: invalid checksum"},
      {true, gz + "trailing", "failed to decompress message: gzip: invalid header"},
      {true, GzipCompress("not json"), "failed to parse message: "},
      {false, "{\"type\":", "failed to parse message: "},
  };
  for (const auto& c : cases) {
    auto msg = DecodeFrame(c.binary, c.payload);
    ASSERT_FALSE(msg) << c.error;
    EXPECT_TRUE(msg.error().message().starts_with(c.error)) << msg.error().message();
  }
  auto flipped = DecodeFrame(true, corrupt);
  ASSERT_FALSE(flipped);
  EXPECT_TRUE(flipped.error().message().starts_with("failed to decompress message: ")) << flipped.error().message();
}

TEST(Frame, DecompressionIsCappedAgainstBombs) {
  constexpr std::size_t kLimit = 1u << 20;
  std::string bomb = GzipCompress(std::string(kLimit + 1, 'a'));
  EXPECT_LT(bomb.size(), 4u * 1024);
  auto out = GunzipMessage(bomb, kLimit);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "failed to decompress message: gzip: decompressed message exceeds 1048576 bytes");
  EXPECT_TRUE(GunzipMessage(GzipCompress(std::string(1000, 'b')), 1000).has_value());
}

}  // namespace
}  // namespace norvan::websocket
