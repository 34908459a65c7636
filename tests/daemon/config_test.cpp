/*
 * Checks how the daemon's configuration is put together from defaults, a JSON file, environment
 * variables and command-line flags, and how it is reported and saved. Later layers override
 * earlier ones, and the sources map records which layer last changed a value. Most tests go
 * through a fixture that writes the file into a fresh directory, points CONFIG_FILE at it and
 * feeds in a made-up environment, so the process's real variables play no part. The report and the
 * saved file are compared with golden files, so a change in their layout means updating those too.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvan::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

const std::string kTestdata = NORVAN_DAEMON_TESTDATA;

// Captures a copy of the map, so the lookup stays valid when it is made from a temporary. An unset
// variable yields an empty string, which means a test cannot tell it from one set to nothing.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// A configuration file in a fresh directory, and the environment that points at it.
struct Fixture {
  // The member order matters: path is built from dir and env from path, and members are
  // initialised in the order they are declared.
  TempDir dir;
  std::string path = dir / "config.json";
  Env env{{"CONFIG_FILE", path}};
  std::string usage;

  // Without file text nothing is written, but a file from an earlier load of the same fixture
  // stays on disk and is read again. Usage text is appended, not replaced.
  Result<LoadedConfig> load(const std::optional<std::string>& file, Env vars = {}, Args args = {}) {
    if (file) WriteFile(path, *file);
    // insert leaves existing keys alone, so a CONFIG_FILE passed in vars would win over the
    // fixture's.
    vars.insert(env.begin(), env.end());
    return LoadConfig(args, lookup(vars), [this](std::string_view s) { usage += s; });
  }
};

TEST(LoadConfig, DefaultsWithoutFileVariablesOrFlags) {
  Fixture f;
  auto r = f.load(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Config& c = r->config;
  EXPECT_EQ(c.MTU, 1280);
  EXPECT_EQ(c.DNS, "8.8.8.8");
  EXPECT_EQ(c.UpstreamDNS, (std::vector<std::string>{"8.8.8.8:53"}));
  // Unset, which is different from an empty list.
  EXPECT_FALSE(c.MatchDomains.has_value());
  EXPECT_EQ(c.InterfaceName, "rurari0");
  EXPECT_EQ(c.SocketPath, "norvan");
  EXPECT_TRUE(c.OverrideDNS);
  EXPECT_EQ(c.PingIntervalDuration, 3s);
  EXPECT_EQ(c.PingTimeoutDuration, 5s);
  EXPECT_FALSE(r->printVersion);
  EXPECT_FALSE(r->showConfig);
  // Settings without a default value have no entry at all, yet the report below still labels them
  // "[default]".
  EXPECT_FALSE(c.sources.contains("endpoint"));
  EXPECT_EQ(c.sources.at("mtu"), "default");
  std::string report = RenderConfigReport(c, f.path, false);
  EXPECT_NE(report.find("Config File Status: ✗ not found\n"), std::string::npos);
  for (const char* line : {"  endpoint     = (not set) [default]\n", "  id           = (not set) [default]\n",
                           "  secret       = (not set) [default]\n", "  user-token   = (not set) [default]\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line;
  }
}

TEST(LoadConfig, LayersAndOrigins) {
  // An absent file means that none is written. check sees only the configuration, as every case
  // here is expected to load.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Env env;
    Args args;
    std::function<void(const Config&)> check;
  };
  // Returns a marker for a missing key, where at() would throw and hide which expectation failed.
  auto origin = [](const Config& c, const char* key) {
    auto it = c.sources.find(key);
    return it == c.sources.end() ? std::string("(none)") : it->second;
  };
  Case cases[] = {
      {"file mtu equal to the default is not applied", R"({"mtu": 1280, "dns": "8.8.8.8"})", {}, {},
       [&](const Config& c) {
         // An origin changes only when the layer changes the value: 1280 is already the default,
         // so "file" is not recorded.
         EXPECT_EQ(origin(c, "mtu"), "default");
         EXPECT_EQ(origin(c, "dns"), "default");
       }},
      {"file mtu 1400", R"({"mtu": 1400})", {}, {},
       [&](const Config& c) {
         EXPECT_EQ(c.MTU, 1400);
         EXPECT_EQ(origin(c, "mtu"), "file");
       }},
      {"member names match without regard to case", R"({"MTU": 1400, "Endpoint": "https://x"})", {}, {},
       [&](const Config& c) {
         EXPECT_EQ(c.MTU, 1400);
         EXPECT_EQ(c.Endpoint, "https://x");
       }},
      {"false in the file never clears a true", R"({"overrideDNS": false, "enableApi": true})", {}, {},
       [&](const Config& c) {
         // A true in the file is applied and a false is ignored, so a switch that is on by default
         // can be turned off only by the environment or a flag, as the cases further down do.
         EXPECT_TRUE(c.OverrideDNS);
         EXPECT_EQ(origin(c, "overrideDNS"), "default");
         EXPECT_TRUE(c.EnableAPI);
         EXPECT_EQ(origin(c, "enableApi"), "file");
       }},
      {"file values equal to the defaults", R"({"upstreamDNS": ["8.8.8.8:53"], "httpAddr": ":9452", "interface": "rurari0"})", {}, {},
       [&](const Config& c) {
         EXPECT_EQ(origin(c, "upstreamDNS"), "default");
         // The file's ":9452" counts as a default for this key and is not applied, so the field
         // stays empty.
         EXPECT_EQ(c.HTTPAddr, "");
         EXPECT_EQ(origin(c, "interface"), "default");
       }},
      {"file lists", R"({"upstreamDNS": ["1.1.1.1:53"], "matchDomainsDNS": ["*.corp"], "tunnelDNS": true, "logFile": "/x"})", {}, {},
       [&](const Config& c) {
         EXPECT_EQ(c.UpstreamDNS, (std::vector<std::string>{"1.1.1.1:53"}));
         EXPECT_EQ(origin(c, "upstreamDNS"), "file");
         EXPECT_EQ(c.MatchDomains, (std::vector<std::string>{"*.corp"}));
         EXPECT_FALSE(c.TunnelDNS) << "the file layer leaves tunnelDNS and the log settings alone";
         EXPECT_EQ(c.LogFilePath, "");
       }},
      {"OVERRIDE_DNS=false turns it off", std::nullopt, {{"OVERRIDE_DNS", "false"}}, {},
       [&](const Config& c) {
         EXPECT_FALSE(c.OverrideDNS);
         // A change to false is recorded as an origin here, unlike in the file layer.
         EXPECT_EQ(origin(c, "overrideDNS"), "environment");
       }},
      {"OVERRIDE_DNS=1 turns it off too", std::nullopt, {{"OVERRIDE_DNS", "1"}}, {},
       [&](const Config& c) { EXPECT_FALSE(c.OverrideDNS); }},
      {"-override-dns=false turns it off", std::nullopt, {}, {"-override-dns=false"},
       [&](const Config& c) {
         EXPECT_FALSE(c.OverrideDNS);
         EXPECT_EQ(origin(c, "overrideDNS"), "cli");
       }},
      {"NORVAN_ENDPOINT wins over ENDPOINT", std::nullopt, {{"NORVAN_ENDPOINT", "https://a"}, {"ENDPOINT", "https://b"}}, {},
       [&](const Config& c) {
         EXPECT_EQ(c.Endpoint, "https://a");
         EXPECT_EQ(origin(c, "endpoint"), "environment");
       }},
      {"ENDPOINT alone", std::nullopt, {{"ENDPOINT", "https://b"}, {"CLIENT_SECRET", "s"}}, {},
       [&](const Config& c) {
         EXPECT_EQ(c.Endpoint, "https://b");
         EXPECT_EQ(c.Secret, "s");
       }},
      {"UPSTREAM_DNS is one entry", std::nullopt, {{"UPSTREAM_DNS", "1.1.1.1:53,9.9.9.9:53"}}, {},
       [&](const Config& c) { EXPECT_EQ(c.UpstreamDNS, (std::vector<std::string>{"1.1.1.1:53,9.9.9.9:53"})); }},
      {"-upstream-dns is split", std::nullopt, {}, {"-upstream-dns", "1.1.1.1:53, 9.9.9.9:53"},
       [&](const Config& c) {
         // The flag is split at commas and trimmed, while the same kind of text in UPSTREAM_DNS
         // stays one entry.
         EXPECT_EQ(c.UpstreamDNS, (std::vector<std::string>{"1.1.1.1:53", "9.9.9.9:53"}));
         EXPECT_EQ(origin(c, "upstreamDNS"), "cli");
       }},
      {"-upstream-dns of separators only", std::nullopt, {}, {"--upstream-dns=, "},
       [&](const Config& c) {
         // The result is a list that is set but empty, neither unset nor the default server.
         EXPECT_EQ(c.UpstreamDNS, std::vector<std::string>{});
         EXPECT_EQ(origin(c, "upstreamDNS"), "cli");
       }},
      {"MATCH_DOMAINS_DNS", std::nullopt, {{"MATCH_DOMAINS_DNS", "a.corp, ,b.corp,"}}, {},
       [&](const Config& c) { EXPECT_EQ(c.MatchDomains, (std::vector<std::string>{"a.corp", "b.corp"})); }},
      {"-ping-interval abc", std::nullopt, {}, {"-ping-interval", "abc"},
       [&](const Config& c) {
         // Text that does not parse as a duration is replaced by the default text, so PingInterval
         // and its parsed value agree. The origin still names the flag.
         EXPECT_EQ(c.PingInterval, "3s");
         EXPECT_EQ(c.PingIntervalDuration, 3s);
         EXPECT_EQ(origin(c, "pingInterval"), "cli");
       }},
      {"durations", std::nullopt, {{"PING_INTERVAL", "1m30s"}}, {"-ping-timeout=1.5s"},
       [&](const Config& c) {
         // One minute and thirty seconds make 90 s; fractions are accepted too, so 1.5s is 1500
         // ms.
         EXPECT_EQ(c.PingIntervalDuration, 90s);
         EXPECT_EQ(c.PingTimeoutDuration, 1500ms);
       }},
      {"a flag repeating the value keeps the earlier origin", std::nullopt, {{"MTU", "1400"}}, {"-mtu", "1400"},
       [&](const Config& c) { EXPECT_EQ(origin(c, "mtu"), "environment"); }},
      {"unparsable integers and non-true switches are ignored", std::nullopt,
       {{"MTU", "abc"}, {"LOG_MAX_SIZE", "0x10"}, {"LOG_MAX_AGE", "007"}, {"ENABLE_API", "1"}, {"TUNNEL_DNS", "TRUE"}}, {},
       [&](const Config& c) {
         EXPECT_EQ(c.MTU, 1280);
         // "0x10" is refused, not read as 16, so the default of 10 stays. "007" is accepted as
         // decimal 7.
         EXPECT_EQ(c.LogMaxSize, 10);
         EXPECT_EQ(c.LogMaxAge, 7);
         // For these switches neither "1" nor "TRUE" counts as true. The same reading explains why
         // OVERRIDE_DNS=1 turns its setting off.
         EXPECT_FALSE(c.EnableAPI);
         EXPECT_FALSE(c.TunnelDNS);
       }},
      {"log flags apply without an origin", std::nullopt, {}, {"--log-file", "/tmp/x.log", "-log-compress", "-log-max-size=5"},
       [&](const Config& c) {
         EXPECT_EQ(c.LogFilePath, "/tmp/x.log");
         // A switch needs no value; given alone it means true.
         EXPECT_TRUE(c.LogCompress);
         EXPECT_EQ(c.LogMaxSize, 5);
         EXPECT_FALSE(c.sources.contains("logFile"));
       }},
      {"parsing stops at the first non-flag", std::nullopt, {}, {"-enable-api", "extra", "-mtu", "1400"},
       [&](const Config& c) {
         EXPECT_TRUE(c.EnableAPI);
         // "extra" ends the parsing, so the -mtu behind it is never applied.
         EXPECT_EQ(c.MTU, 1280);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no file from an earlier case is found.
    Fixture f;
    auto r = f.load(c.file, c.env, c.args);
    // ASSERT leaves the whole test, so cases after one that fails to load are not run.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    c.check(r->config);
  }
}

TEST(LoadConfig, VersionAndShowConfigFlags) {
  Fixture f;
  // One dash and two dashes mean the same.
  auto r = f.load(std::nullopt, {}, {"--version", "-show-config"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->printVersion);
  EXPECT_TRUE(r->showConfig);
}

TEST(LoadConfig, AllowingRemoteAPICallersIsAFlagOnly) {
  Fixture f;
  auto r = f.load(R"({"httpAddr": "0.0.0.0:9452", "httpAllowRemote": true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->config.HTTPAllowRemote) << "never from the file";
  // The file from the first load is still in place, so the true result here comes from the flag
  // alone.
  r = f.load(std::nullopt, {}, {"--http-addr", "0.0.0.0:9452", "--http-allow-remote"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->config.HTTPAllowRemote);
  // The first letter is left out of the search so that either capitalisation of the name would be
  // found. Saving must not write the setting, since it has to be given anew on each start.
  EXPECT_EQ(EncodeConfig(r->config).find("llowRemote"), std::string::npos);
}

TEST(LoadConfig, BadFilesFailWithoutTouchingThem) {
  // error holds only the innermost message; the loop adds the prefixes of the two outer layers.
  // Offsets count from zero: in {"mtu": x} the x is at 8. In the last case the outer object plus
  // 65 arrays make 66 levels, over the limit of 64.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"mtu\": 1400", "unexpected end of JSON input"},
      {"{\"mtu\": x}", "invalid character 'x' at offset 8"},
      {"{\"mtu\": 6E533333}", "number 6E533333 out of range"},
      {"{\"mtu\": \"1400\"}", "json: cannot unmarshal string into Go struct field Config.mtu of type int"},
      {"{\"mtu\": 1.5}", "json: cannot unmarshal number 1.5 into Go struct field Config.mtu of type int"},
      {"{\"enableApi\": \"true\"}", "json: cannot unmarshal string into Go struct field Config.enableApi of type bool"},
      {"{\"upstreamDNS\": \"1.1.1.1\"}", "json: cannot unmarshal string into Go struct field Config.upstreamDNS of type []string"},
      {"{\"upstreamDNS\": [1]}", "json: cannot unmarshal number into Go struct field Config.upstreamDNS of type string"},
      {"[1, 2]", "json: cannot unmarshal array into Go value of type main.Config"},
      {"{\"x\": " + std::string(65, '[') + std::string(65, ']') + "}", "JSON nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.load(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), "failed to load config file: failed to parse config file: " + c.error) << c.text;
    // The wrapped error stays reachable as a cause, not just as text.
    ASSERT_NE(r.error().cause(), nullptr);
    // The broken file must keep its exact bytes, so that the user can still repair it.
    EXPECT_EQ(ReadFile(f.path), c.text);
  }
  Fixture f;
  // A directory where the file should be is an error, unlike a missing file, which just means
  // defaults.
  std::filesystem::create_directory(f.path);
  auto r = f.load(std::nullopt);
  ASSERT_FALSE(r.has_value());
#ifdef _WIN32
  // Windows refuses to open a directory as a file.
  EXPECT_EQ(r.error().message(), "failed to load config file: open " + f.path + ": access denied");
#else
  EXPECT_EQ(r.error().message(), "failed to load config file: read " + f.path + ": is a directory");
#endif
}

TEST(LoadConfig, FlagErrorsPrintUsageWithoutCredentials) {
  Fixture f;
  // The secret from the environment has become the flag's default by the time usage is printed,
  // and usage prints defaults. That is why it has to be masked there.
  auto r = f.load(std::nullopt, {{"CLIENT_SECRET", "very-secret-value"}}, {"-bogus"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "flag provided but not defined: -bogus");
  EXPECT_TRUE(f.usage.starts_with("flag provided but not defined: -bogus\nUsage of service:\n")) << f.usage;
  EXPECT_NE(f.usage.find("  -secret string\n    \tClient secret (default \"***REDACTED***\")\n"), std::string::npos);
  EXPECT_NE(f.usage.find("  -mtu int\n    \tMTU to use (default 1280)\n"), std::string::npos);
  EXPECT_EQ(f.usage.find("very-secret-value"), std::string::npos);

  // The fixture appends usage text, so the first run's output must go before starts_with can be
  // checked again.
  f.usage.clear();
  // Asking for help also comes back as an error, so a caller has to tell it from a real failure by
  // its message. No error line precedes the usage text this time.
  r = f.load(std::nullopt, {}, {"-help"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "flag: help requested");
  EXPECT_TRUE(f.usage.starts_with("Usage of service:\n"));
}

TEST(ShowConfig, MatchesTheGoldenReport) {
  // Values and origins are set by hand instead of loaded, so the golden text depends on no file or
  // variable. Each kind of origin occurs at least once.
  Config c = DefaultConfig();
  c.Endpoint = "https://vpn.example.com";
  c.sources["endpoint"] = "file";
  c.ID = "client-42";
  c.sources["id"] = "environment";
  c.Secret = "abcd-12345-6789";
  c.sources["secret"] = "cli";
  c.UserToken = "12345678";
  c.sources["userToken"] = "environment";
  c.MTU = 1400;
  c.sources["mtu"] = "file";
  c.UpstreamDNS = std::vector<std::string>{"1.1.1.1:53", "9.9.9.9:53"};
  c.sources["upstreamDNS"] = "cli";
  c.LogLevel = "DEBUG";
  c.sources["logLevel"] = "environment";
  c.EnableAPI = true;
  c.sources["enableApi"] = "cli";
  // Only the origin is set and the value stays at its default, the same pair that a flag with
  // unusable text leaves behind.
  c.sources["pingInterval"] = "cli";
  c.OverrideDNS = false;
  c.sources["overrideDNS"] = "environment";
  EXPECT_EQ(RenderConfigReport(c, "/etc/norvan/config.json", true), ReadFile(kTestdata + "/show_config.golden"));
}

TEST(ShowConfig, MasksSecretsByLength) {
  struct Case {
    // Up to eight characters are hidden completely, because showing four at each end would reveal
    // all of them. From nine on the ends are shown: "123456789" becomes "1234****6789". The number
    // of stars is the same for each of these lengths.
    std::string secret, shown;
  } cases[] = {{"", "(not set)"}, {"a", "****"}, {"12345678", "****"}, {"123456789", "1234****6789"}};
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.Secret = c.secret;
    cfg.UserToken = c.secret;
    std::string report = RenderConfigReport(cfg, "x", true);
    EXPECT_NE(report.find("  secret       = " + c.shown + " [default]\n"), std::string::npos) << c.secret;
    EXPECT_NE(report.find("  user-token   = " + c.shown + " [default]\n"), std::string::npos) << c.secret;
  }
}

TEST(SaveConfig, WritesEveryMemberInOrderReadableByRootOnly) {
  Fixture f;
  // Points both the load and the save at a file that does not exist yet: loading then gives the
  // defaults, and saving has to create the file.
  f.env["CONFIG_FILE"] = f.dir / "missing.json";
  auto r = f.load(std::nullopt);
  ASSERT_TRUE(r.has_value());
  Config c = r->config;
  c.Version = "1.5.0";
  // The path is not passed in; SaveConfig finds it through the same CONFIG_FILE variable as the
  // load.
  ASSERT_TRUE(SaveConfig(c, lookup(f.env)));
  std::string saved = f.dir / "missing.json";
  EXPECT_EQ(ReadFile(saved), ReadFile(kTestdata + "/config_saved.golden"));
  testing::ExpectPrivateFile(saved);

  // An existing wider file is narrowed, and what was saved loads back.
  ::chmod(saved.c_str(), 0644);
  // Values that differ from the defaults are needed here, since the file layer skips those that
  // match and would record no origin.
  c.Secret = "s3cret";
  c.MatchDomains = std::vector<std::string>{"*.corp"};
  ASSERT_TRUE(SaveConfig(c, lookup(f.env)));
  testing::ExpectPrivateFile(saved);
  // Loads with no flags and from the saved file only, so what comes back must have been written by
  // the second save.
  auto back = LoadConfig({}, lookup(f.env));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->config.Secret, "s3cret");
  EXPECT_EQ(back->config.sources.at("secret"), "file");
  EXPECT_EQ(back->config.MatchDomains, c.MatchDomains);
}

TEST(GetClientConfigPath, ConfigFileElseTheDataRoot) {
  TempDir dir;
  // Both variables are set, which shows that CONFIG_FILE takes precedence over the data root.
  EXPECT_EQ(getClientConfigPath(lookup({{"CONFIG_FILE", "/x/y.json"}, {"PROGRAMDATA", dir.path().string()}})), "/x/y.json");
  EXPECT_EQ(getClientConfigPath(lookup({{"PROGRAMDATA", dir.path().string()}})), dir / "Norvan/client/config.json");
  // Asking for the path also creates the directory, so that a later save has somewhere to write.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Norvan/client"));
}

TEST(SplitComma, TrimsAndDropsEmptyPieces) {
  // The middle piece is a single blank: trimming comes first and leaves it empty, so it is dropped
  // like the one after the last comma.
  EXPECT_EQ(splitComma("a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitComma(""), std::vector<std::string>{});
  EXPECT_EQ(splitComma(" x "), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace norvan::daemon
