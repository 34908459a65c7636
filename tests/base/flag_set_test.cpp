/*
 * Checks command-line parsing with the rules of Go's flag package, including its exact error and
 * usage texts. Flags are bound to variables that hold their defaults, and Parse overwrites those
 * it meets, leaving the remaining arguments in Args. Parse failures also print to the output
 * callback. Integer flags take Go literal syntax, which ParseGoInt is tested for on its own.
 */
#include "base/flag_set.h"

#include <gtest/gtest.h>

namespace norvan {
namespace {

// The initial values double as the defaults printed in the usage text, so changing one changes the
// expected text below.
struct Vars {
  std::string endpoint = "https://a.example";
  std::string dns;
  int64_t mtu = 1280;
  bool api = false;
  bool dnsOverride = true;
};

struct Parsed {
  Vars v;
  std::string out;
  Status st;
  std::vector<std::string> rest;
};

// The flag set keeps pointers into p.v and its callback refers to p. Declaring p first makes it
// outlive fs.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("service", [&p](std::string_view s) { p.out += s; });
  fs.String(&p.v.endpoint, "endpoint", "Endpoint of your server");
  fs.String(&p.v.dns, "dns", "DNS server to use");
  fs.Int(&p.v.mtu, "mtu", "MTU to use");
  fs.Bool(&p.v.api, "enable-api", "Enable API server");
  fs.Bool(&p.v.dnsOverride, "override-dns", "Override\nsystem DNS");
  p.st = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, SyntaxOfGoFlags) {
  // Parsing stops at the first argument that is not a flag, so the later -dns stays in rest and
  // dns remains empty. One dash and two mean the same.
  auto p = parse({"--endpoint", "https://b", "-mtu=1400", "-enable-api", "--override-dns=false", "rest", "-dns", "x"});
  ASSERT_TRUE(p.st) << p.st.error().message();
  EXPECT_EQ(p.v.endpoint, "https://b");
  EXPECT_EQ(p.v.mtu, 1400);
  EXPECT_TRUE(p.v.api);
  EXPECT_FALSE(p.v.dnsOverride);
  EXPECT_EQ(p.v.dns, "");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-dns", "x"}));
  EXPECT_EQ(p.out, "");

  // The "--" ends flag parsing and is itself dropped, so -mtu is left as a plain argument and the
  // default 1280 stands.
  p = parse({"-dns", "1.1.1.1", "--", "-mtu", "9"});
  EXPECT_EQ(p.v.dns, "1.1.1.1");
  EXPECT_EQ(p.v.mtu, 1280);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-mtu", "9"}));

  p = parse({"-enable-api", "false"});  // a bool flag never takes the next argument
  EXPECT_TRUE(p.v.api);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false"}));

  p = parse({"-mtu", "0x578", "-dns", "-enable-api"});  // a value flag takes whatever follows
  EXPECT_EQ(p.v.mtu, 1400);
  EXPECT_EQ(p.v.dns, "-enable-api");
}

TEST(FlagSet, ErrorsPrintTheLineAndTheUsage) {
  // Flags are listed by name, not in the order they were registered. Empty and false defaults are
  // not shown, string defaults are quoted, and a line break in a description is indented like its
  // first line.
  const std::string usage =
      "Usage of service:\n"
      "  -dns string\n"
      "    \tDNS server to use\n"
      "  -enable-api\n"
      "    \tEnable API server\n"
      "  -endpoint string\n"
      "    \tEndpoint of your server (default \"https://a.example\")\n"
      "  -mtu int\n"
      "    \tMTU to use (default 1280)\n"
      "  -override-dns\n"
      "    \tOverride\n    \tsystem DNS (default true)\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--mtu"}, "flag needs an argument: -mtu"},
      {{"-mtu", "abc"}, "invalid value \"abc\" for flag -mtu: parse error"},
      {{"-mtu=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -mtu: value out of range"},
      {{"-enable-api=yes"}, "invalid boolean value \"yes\" for -enable-api: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.st) << c.error;
    EXPECT_EQ(p.st.error().message(), c.error);
    // The error goes out first on its own line, then the full usage.
    EXPECT_EQ(p.out, c.error + "\n" + usage);
  }
  // Neither name was registered. Asking for help is still reported as an error so that the caller
  // stops, but the output is the usage alone.
  for (const char* help : {"-h", "--help"}) {
    auto p = parse({help});
    ASSERT_FALSE(p.st);
    EXPECT_EQ(p.st.error().message(), "flag: help requested");
    EXPECT_EQ(p.out, usage);
  }
}

// The prefix picks the base, as in Go source: 017 is octal, 1*8+7 = 15, which makes 08 invalid. An
// underscore may stand between digits or right after a prefix (0x_1f is 31), but not doubled,
// leading or trailing.
TEST(ParseGoInt, BasesUnderscoresAndRange) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"1400", 1400},   {"-12", -12},  {"+7", 7},       {"0x10", 16},   {"0o17", 15},
      {"017", 15},      {"0b101", 5},  {"1_000", 1000}, {"0x_1f", 31},  {"0", 0},
      {"1__0", {}},     {"_1", {}},    {"1_", {}},      {"08", {}},     {"0x", {}},
      {"", {}},         {"-", {}},     {" 1", {}},      {"1.5", {}},    {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},              {"9223372036854775808", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseGoInt(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // Guards the dereferences when the has_value check above has already failed.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseGoInt("9223372036854775808").error().message(), "value out of range");
  EXPECT_EQ(ParseGoInt("12a").error().message(), "parse error");
}

}  // namespace
}  // namespace norvan
