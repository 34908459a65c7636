/*
 * Checks the log level parser, the UDP port finder, the key converter and the destination port
 * reader through plain calls, with no shared fixture. Tables of inputs and wanted results cover
 * the parser and the packet reader. The port test binds a real loopback socket, so it needs
 * working sockets on the machine. One key test ends its process, and so runs as a death test.
 */
#include "util/util.h"

#include <random>

#include <gtest/gtest.h>

#include "base/socket.h"

namespace norvan::util {
namespace {

using logger::LogLevel;

TEST(ParseLogLevel, KnownNamesInAnyCaseElseInfo) {
  struct Case {
    const char* in;
    LogLevel want;
  } cases[] = {{"debug", LogLevel::Debug}, {"INFO", LogLevel::Info},   {"warn", LogLevel::Warn},
               {"WARN", LogLevel::Warn},   {"Warning", LogLevel::Info}, {"Error", LogLevel::Error},
               {"fatal", LogLevel::Fatal}, {"", LogLevel::Info},       {"verbose", LogLevel::Info}};
  // "Warning" yields Info because a name has to match as a whole: starting with "warn" is not
  // enough.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.in), c.want) << c.in;
}

TEST(FindAvailableUDPPort, RangeRulesAndErrors) {
  EXPECT_EQ(FindAvailableUDPPort(5001, 5000).error().message(), "invalid port range: min=5001, max=5000");
  // A result needs two neighbouring ports, so a range whose ends are equal is refused.
  EXPECT_EQ(FindAvailableUDPPort(5000, 5000).error().message(),
            "insufficient port range to find consecutive ports: min=5000, max=5000");

  // Hold a port, then ask for the one-port range that holds only it.
  ASSERT_TRUE(InitSockets());
  UniqueSocket fd(::socket(AF_INET, SOCK_DGRAM, 0));
  // Zeroing the address leaves port 0, which asks the system to pick a free port; getsockname then
  // writes the chosen one back into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t busy = ntohs(sa.sin_port);
  // Keeps busy + 1 within 16 bits.
  ASSERT_LT(busy, 65535);
  EXPECT_EQ(FindAvailableUDPPort(busy, busy + 1).error().message(),
            fmt::format("no available consecutive UDP ports found in range {}-{}", busy, busy + 1));
  fd.reset();
  EXPECT_EQ(FindAvailableUDPPort(busy, busy + 1).value(), busy);

  for (int i = 0; i < 20; ++i) {
    uint16_t p = FindAvailableUDPPort(49152, 65535).value();
    EXPECT_GE(p, 49152);
    EXPECT_LT(p, 65535);
  }
}

TEST(FixKey, Base64KeyBecomesLowerCaseHex) {
  EXPECT_EQ(FixKey(" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(FixKey("/w=="), "ff");
}

TEST(FixKey, KeyToHexReportsInvalidBase64) {
  EXPECT_EQ(KeyToHex(" /w==\n").value(), "ff");
  // Offsets count from 0: "not" fills bytes 0 to 2, so the space at byte 3 is the first illegal
  // one.
  EXPECT_EQ(KeyToHex("not base64!").error().message(), "illegal base64 data at input byte 3");
}

TEST(FixKeyDeathTest, InvalidBase64EndsTheProcess) {
  EXPECT_EXIT(FixKey("not base64!"), ::testing::ExitedWithCode(1), "");
}

std::vector<uint8_t> packet(std::size_t size, uint8_t first) {
  std::vector<uint8_t> p(size, 0);
  if (size) p[0] = first;
  return p;
}

TEST(GetDestPort, ReadsBehindTheIPHeader) {
  // The low half of 0x45 is a header of 5 words, 20 bytes. The destination port lies 2 bytes
  // further, at 22, and 0x0035 is 53.
  auto v4 = packet(28, 0x45);
  v4[22] = 0x00, v4[23] = 0x35;
  auto v4ihl6 = packet(30, 0x46);
  v4ihl6[26] = 0x13, v4ihl6[27] = 0x88;
  // The fixed IPv6 header takes 40 bytes, so the port is at 42: 0xCA6C is 51820.
  auto v6 = packet(48, 0x60);
  v6[42] = 0xCA, v6[43] = 0x6C;
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    DestPort want;
  } cases[] = {
      {"ipv4", v4, {53, true}},
      {"ipv4 with options", v4ihl6, {5000, true}},
      {"ipv4 options beyond the packet", packet(24, 0x4F), {}},
      {"ipv4 transport header cut", std::vector<uint8_t>(v4.begin(), v4.begin() + 23), {}},
      {"ipv6", v6, {51820, true}},
      {"ipv6 of 30 bytes", packet(30, 0x60), {}},
      {"ipv6 of 43 bytes", packet(43, 0x60), {}},
      {"short", packet(19, 0x45), {}},
      {"empty", {}, {}},
      {"version 5", packet(60, 0x55), {}},
  };
  for (const auto& c : cases) {
    auto got = GetDestPort(c.p);
    EXPECT_EQ(got.found, c.want.found) << c.name;
    EXPECT_EQ(got.port, c.want.port) << c.name;
  }
}

TEST(GetDestPort, RandomPacketsNeverReadOutOfBounds) {
  // A fixed seed gives the same packets on each run, so a failure can be repeated.
  std::mt19937 rng(1);
  for (int i = 0; i < 50000; ++i) {
    std::vector<uint8_t> p(rng() % 80);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    if (!p.empty() && i % 2) p[0] = static_cast<uint8_t>((i % 4 ? 0x40 : 0x60) | (p[0] & 0x0F));
    auto got = GetDestPort(std::span<const uint8_t>(p.data(), p.size()));
    if (!got.found) {
      EXPECT_EQ(got.port, 0);
    }
  }
}

}  // namespace
}  // namespace norvan::util
