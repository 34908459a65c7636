/*
 * Builds the daemon's configuration in layers: built-in defaults, then the JSON file, then
 * environment variables, then command line flags, each laid over the one before. Beside the
 * values, the sources map records which layer set a key, and the report prints it next to the
 * value. One member table serves both decoding and encoding, so a field is read and written under
 * the same JSON name. The ping durations are parsed from their text only after the last layer is
 * in. Environment lookups go through a function that is passed in, so a caller can supply another
 * environment.
 */
#include "daemon/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/flag_set.h"
#include "base/gofmt.h"
#include "gojson/members.h"
#include "platform/paths.h"
#include "util/defaults.h"

namespace norvan::daemon {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using StringList = std::optional<std::vector<std::string>>;

namespace {


// Writes the text as it is, without adding a line end; callers bring their own.
void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The stored members in file order, with the field each one holds.
constexpr gojson::MemberField<Config> kJsonFields[] = {
    {"endpoint", &Config::Endpoint},
    {"id", &Config::ID},
    {"secret", &Config::Secret},
    {"userToken", &Config::UserToken},
    {"mtu", &Config::MTU},
    {"dns", &Config::DNS},
    {"upstreamDNS", &Config::UpstreamDNS},
    {"interface", &Config::InterfaceName},
    {"matchDomainsDNS", &Config::MatchDomains},
    {"logLevel", &Config::LogLevel},
    {"logFile", &Config::LogFilePath},
    {"logMaxSize", &Config::LogMaxSize},
    {"logMaxBackups", &Config::LogMaxBackups},
    {"logMaxAge", &Config::LogMaxAge},
    {"logCompress", &Config::LogCompress},
    {"enableApi", &Config::EnableAPI},
    {"httpAddr", &Config::HTTPAddr},
    {"socketPath", &Config::SocketPath},
    {"pingInterval", &Config::PingInterval},
    {"pingTimeout", &Config::PingTimeout},
    {"disableHolepunch", &Config::DisableHolepunch},
    {"overrideDNS", &Config::OverrideDNS},
    {"tunnelDNS", &Config::TunnelDNS},
    {"disableRelay", &Config::DisableRelay},
    {"preferLocalRoutes", &Config::PreferLocalRoutes},
    {"Version", &Config::Version},
};

}  // namespace

Result<Config> DecodeConfig(const std::string& text) {
  auto parsed = gojson::ParseFile(text);
  if (!parsed) return std::unexpected(parsed.error());
  // Starts from a plain Config and not from DefaultConfig, so that members missing from the file
  // stay empty and mergeConfigs can tell them from given ones.
  Config c;
  if (auto st = gojson::DecodeObject<Config>(*parsed, "main.Config", "Config", kJsonFields, c); !st) {
    return std::unexpected(st.error());
  }
  return c;
}

namespace {

// Keeps enough of a long value to recognise it: "abcdefghijkl" becomes "abcd****ijkl". Values of
// up to 8 characters are hidden whole, since four from each end would show them completely.
std::string maskSecret(const std::string& s) {
  if (s.empty()) return "(not set)";
  if (s.size() <= 8) return "****";
  return s.substr(0, 4) + "****" + s.substr(s.size() - 4);
}

std::string orNotSet(const std::string& s) { return s.empty() ? "(not set)" : s; }

// An unset list prints the same as an empty one. mergeConfigs also uses this text to compare a
// list with the default.
std::string listText(const StringList& l) {
  return gofmt::V(l ? *l : std::vector<std::string>{});
}

// Go's strconv.Atoi: decimal digits with an optional sign, nothing else.
std::optional<int64_t> atoi(std::string_view s) {
  // "+5" gives 5 and "-007" gives -7, while an empty text, a lone sign or "12x" gives no value.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Leading zeros are decimal here but would read as octal to ParseGoInt.
  auto nz = s.find_first_not_of('0');
  // A text of zeros only has no other digit to start from and becomes "0"; otherwise the digits
  // from the first non-zero one are kept, so "010" is read as 10.
  std::string digits = nz == std::string_view::npos ? "0" : std::string(s.substr(nz));
  auto v = ParseGoInt((negative ? "-" : "") + digits);
  // The digits are known to be good here, so this covers what the parser still refuses, such as a
  // number out of range.
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// An unset variable and an empty one look the same to callers. The name is copied into a string
// because getenv needs a terminated text, which a string_view does not promise.
std::string SystemEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// Trims each piece and drops those with nothing left: " a, ,b," gives "a" and "b". A text of
// commas and blanks gives an empty list.
std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    auto b = piece.find_first_not_of(kSpace);
    if (b != std::string_view::npos) {
      auto e = piece.find_last_not_of(kSpace);
      out.emplace_back(piece.substr(b, e - b + 1));
    }
    // Without a further comma the piece above was the whole rest, so the loop ends only after that
    // last piece has been handled.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Config DefaultConfig() {
  Config c;
  c.MTU = 1280;
  c.DNS = kDefaultDNS;
  c.UpstreamDNS = std::vector<std::string>{std::string(kDefaultUpstreamDNS)};
  c.InterfaceName = kDefaultInterfaceName;
  c.LogLevel = "INFO";
  c.LogMaxSize = 10;
  c.LogMaxBackups = 3;
  c.LogMaxAge = 7;
  c.SocketPath = "norvan";
  c.PingInterval = "3s";
  c.PingTimeout = "5s";
  c.OverrideDNS = true;
  // These repeat the two texts above as durations; change each pair together. parseDurations sets
  // them again at the end of LoadConfig.
  c.PingIntervalDuration = std::chrono::seconds(3);
  c.PingTimeoutDuration = std::chrono::seconds(5);
  // Keys not listed here, such as endpoint and secret, have no source until a layer sets them; the
  // report shows "default" for a missing key.
  for (const char* key : {"mtu", "dns", "upstreamDNS", "matchDomains", "logLevel", "interface", "enableApi",
                          "httpAddr", "socketPath", "pingInterval", "pingTimeout", "disableHolepunch",
                          "overrideDNS", "tunnelDNS", "disableRelay", "preferLocalRoutes"}) {
    c.sources[key] = "default";
  }
  return c;
}

std::string getClientConfigPath(const EnvLookup& env) {
  // A path given this way is used as it stands, and no directory is created for it.
  if (std::string path = env("CONFIG_FILE"); !path.empty()) return path;
  fs::path dir = fs::path(platform::DataRootFrom(env("PROGRAMDATA"))) / "Norvan" / "client";
  // Failing to make the directory is only a warning, and the path is still returned: reading then
  // finds no file and the defaults apply, while a save would report its own error.
  if (auto st = platform::MakeDirs(dir.string()); !st) {
    printOut(fmt::format("Warning: Failed to create config directory: {}\n", st.error()));
  }
  return (dir / "config.json").string();
}

Result<std::optional<Config>> loadConfigFromFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // A missing file is a normal first start and gives an empty optional. Other read errors and a
    // file that cannot be parsed are returned as errors, so a damaged file is not mistaken for an
    // absent one.
    if (text.error().Is(ErrorKind::NotFound)) return std::optional<Config>();
    return std::unexpected(text.error());
  }
  auto c = DecodeConfig(*text);
  if (!c) return std::unexpected(Error::Wrap("failed to parse config file", c.error()));
  return std::optional<Config>(std::move(*c));
}

// Copies from the file only what is really set there. Empty texts, a zero MTU and values equal to
// the built-in default are passed over, so their source stays "default": an mtu of 1280 changes
// nothing, while 1400 is taken over and marked "file".
void mergeConfigs(Config& dst, const Config& file) {
  auto fromFile = [&](const char* key) { dst.sources[key] = "file"; };
  auto text = [&](std::string Config::*m, const char* key, std::string_view keepDefault = {},
                  std::string_view alsoDefault = {}) {
    const std::string& v = file.*m;
    if (v.empty() || (!keepDefault.empty() && v == keepDefault) || (!alsoDefault.empty() && v == alsoDefault)) return;
    dst.*m = v;
    fromFile(key);
  };
  auto flag = [&](bool Config::*m, const char* key) {
    if (!(file.*m)) return;  // a false in the file never clears a true value
    dst.*m = true;
    fromFile(key);
  };
  text(&Config::Endpoint, "endpoint");
  text(&Config::ID, "id");
  text(&Config::Secret, "secret");
  text(&Config::UserToken, "userToken");
  if (file.MTU != 0 && file.MTU != 1280) {
    dst.MTU = file.MTU;
    fromFile("mtu");
  }
  text(&Config::DNS, "dns", kDefaultDNS);
  // The list is compared through its printed form, so just a single entry equal to the default is
  // passed over; the default together with a second server is taken over.
  if (file.UpstreamDNS && !file.UpstreamDNS->empty() &&
      listText(file.UpstreamDNS) != fmt::format("[{}]", kDefaultUpstreamDNS)) {
    dst.UpstreamDNS = file.UpstreamDNS;
    fromFile("upstreamDNS");
  }
  if (file.MatchDomains && !file.MatchDomains->empty()) {
    dst.MatchDomains = file.MatchDomains;
    fromFile("matchDomains");
  }
  text(&Config::LogLevel, "logLevel", "INFO");
  text(&Config::InterfaceName, "interface", kDefaultInterfaceName);
  text(&Config::HTTPAddr, "httpAddr", ":9452");
  text(&Config::SocketPath, "socketPath");
  text(&Config::PingInterval, "pingInterval", "3s");
  text(&Config::PingTimeout, "pingTimeout", "5s");
  flag(&Config::EnableAPI, "enableApi");
  flag(&Config::DisableHolepunch, "disableHolepunch");
  flag(&Config::OverrideDNS, "overrideDNS");
  flag(&Config::DisableRelay, "disableRelay");
  flag(&Config::PreferLocalRoutes, "preferLocalRoutes");
}

void loadConfigFromEnv(Config& c, const EnvLookup& env) {
  auto set = [&](std::string Config::*m, const char* key, std::initializer_list<const char*> names) {
    // The names are tried in order and the first non-empty one wins, so NORVAN_ENDPOINT hides
    // ENDPOINT. If none is set, the value and its source stay as the earlier layers left them.
    for (const char* name : names) {
      if (std::string v = env(name); !v.empty()) {
        c.*m = std::move(v);
        c.sources[key] = "environment";
        return;
      }
    }
  };
  auto integer = [&](int64_t Config::*m, const char* key, const char* name) {
    // A text that is no whole number is ignored and the earlier value stays. A given 0 does count,
    // unlike in the file.
    if (auto v = atoi(env(name))) {
      c.*m = *v;
      if (key != nullptr) c.sources[key] = "environment";
    }
  };
  auto onlyTrue = [&](bool Config::*m, const char* key, const char* name) {
    // Only the exact text "true" has an effect. "1", "TRUE" or "false" leave the value from the
    // earlier layers alone, so these variables can switch an option on but not off.
    if (env(name) == "true") {
      c.*m = true;
      c.sources[key] = "environment";
    }
  };
  set(&Config::Endpoint, "endpoint", {"NORVAN_ENDPOINT", "ENDPOINT"});
  set(&Config::ID, "id", {"NORVAN_CLIENT_ID", "CLIENT_ID"});
  set(&Config::Secret, "secret", {"NORVAN_CLIENT_SECRET", "CLIENT_SECRET"});
  set(&Config::UserToken, "userToken", {"USER_TOKEN"});
  integer(&Config::MTU, "mtu", "MTU");
  set(&Config::DNS, "dns", {"DNS"});
  if (std::string v = env("UPSTREAM_DNS"); !v.empty()) {
    c.UpstreamDNS = std::vector<std::string>{v};
    c.sources["upstreamDNS"] = "environment";
  }
  if (std::string v = env("MATCH_DOMAINS_DNS"); !v.empty()) {
    auto pieces = splitComma(v);
    // A value of only commas and blanks clears the list to unset, and the environment is still
    // recorded as its source.
    c.MatchDomains = pieces.empty() ? StringList() : StringList(std::move(pieces));
    c.sources["matchDomains"] = "environment";
  }
  set(&Config::LogLevel, "logLevel", {"LOG_LEVEL"});
  set(&Config::InterfaceName, "interface", {"INTERFACE"});
  set(&Config::HTTPAddr, "httpAddr", {"HTTP_ADDR"});
  set(&Config::PingInterval, "pingInterval", {"PING_INTERVAL"});
  set(&Config::PingTimeout, "pingTimeout", {"PING_TIMEOUT"});
  onlyTrue(&Config::EnableAPI, "enableApi", "ENABLE_API");
  set(&Config::SocketPath, "socketPath", {"SOCKET_PATH"});
  onlyTrue(&Config::DisableHolepunch, "disableHolepunch", "DISABLE_HOLEPUNCH");
  if (std::string v = env("OVERRIDE_DNS"); !v.empty()) {
    // This option is on by default, so here the variable can also switch it off: any non-empty
    // text other than "true" does.
    c.OverrideDNS = v == "true";
    c.sources["overrideDNS"] = "environment";
  }
  onlyTrue(&Config::DisableRelay, "disableRelay", "DISABLE_RELAY");
  onlyTrue(&Config::PreferLocalRoutes, "preferLocalRoutes", "PREFER_LOCAL_ROUTES");
  onlyTrue(&Config::TunnelDNS, "tunnelDNS", "TUNNEL_DNS");
  set(&Config::LogFilePath, "logFile", {"LOG_FILE"});
  integer(&Config::LogMaxSize, "logMaxSize", "LOG_MAX_SIZE");
  integer(&Config::LogMaxBackups, "logMaxBackups", "LOG_MAX_BACKUPS");
  integer(&Config::LogMaxAge, "logMaxAge", "LOG_MAX_AGE");
}

Status loadConfigFromCLI(Config& c, const std::vector<std::string>& args, bool* printVersion, bool* showConfig,
                         const TextSink& usageOut) {
  // Flags write straight into c, so this copy is what later shows which of them changed something.
  const Config before = c;
  // The two lists are collected as text and split after parsing, so an absent flag leaves the list
  // from the earlier layers untouched.
  std::string upstream, matchDomains;
  bool version = false, show = false;
  FlagSet fs("service", usageOut);
  // Each flag is bound to a field that already holds the value merged so far, so a flag that is
  // not given leaves that value in place.
  fs.String(&c.Endpoint, "endpoint", "Endpoint of your Norvan server");
  fs.String(&c.ID, "id", "Client ID");
  fs.String(&c.Secret, "secret", "Client secret");
  fs.String(&c.UserToken, "user-token", "User token (optional)");
  fs.Int(&c.MTU, "mtu", "MTU to use");
  fs.String(&c.DNS, "dns", "DNS server to use");
  fs.String(&upstream, "upstream-dns",
            fmt::format("Upstream DNS server(s) (comma-separated, default: {})", kDefaultUpstreamDNS));
  fs.String(&matchDomains, "match-domains-dns", "FQDN wildcard patterns to check against local records/upstream DNS");
  fs.String(&c.LogLevel, "log-level", "Log level (DEBUG, INFO, WARN, ERROR, FATAL)");
  fs.String(&c.LogFilePath, "log-file", "Path to log file (enables automatic size-based rotation)");
  fs.Int(&c.LogMaxSize, "log-max-size", "Maximum size in megabytes of the log file before it gets rotated");
  fs.Int(&c.LogMaxBackups, "log-max-backups", "Maximum number of old log files to retain");
  fs.Int(&c.LogMaxAge, "log-max-age", "Maximum number of days to retain old log files");
  fs.Bool(&c.LogCompress, "log-compress", "Whether to compress rotated log files with gzip");
  fs.String(&c.InterfaceName, "interface", "Name of the WireGuard interface");
  fs.String(&c.HTTPAddr, "http-addr", "HTTP server address (e.g., ':9452')");
  fs.Bool(&c.HTTPAllowRemote, "http-allow-remote",
          "Allow an HTTP server address beyond loopback (the API has no authentication)");
  fs.String(&c.SocketPath, "socket-path", "Unix socket path (or named pipe on Windows)");
  fs.String(&c.PingInterval, "ping-interval", "Interval for pinging the server");
  fs.String(&c.PingTimeout, "ping-timeout", "Timeout for each ping");
  fs.Bool(&c.EnableAPI, "enable-api", "Enable API server for receiving connection requests");
  fs.Bool(&c.DisableHolepunch, "disable-holepunch", "Disable hole punching");
  fs.Bool(&c.OverrideDNS, "override-dns", "When enabled, the client overrides system DNS settings");
  fs.Bool(&c.DisableRelay, "disable-relay", "Disable relay connections");
  fs.Bool(&c.PreferLocalRoutes, "prefer-local-routes", "Prefer local routes over tunnel routes");
  fs.Bool(&c.TunnelDNS, "tunnel-dns", "Tunnel DNS queries through VPN");
  fs.Bool(&version, "version", "Print the version");
  fs.Bool(&show, "show-config", "Show configuration sources and exit");
  // The usage text shows defaults; credentials from the file or environment stay hidden.
  fs.MaskDefault("secret", "***REDACTED***");
  fs.MaskDefault("user-token", "***REDACTED***");

  // On an error neither the two outputs nor the sources are written, and LoadConfig then discards
  // the whole configuration.
  if (auto st = fs.Parse(args); !st) return st;
  // Either pointer may be null when the caller does not need the answer.
  if (printVersion) *printVersion = version;
  if (showConfig) *showConfig = show;

  if (!upstream.empty()) {
    c.UpstreamDNS = splitComma(upstream);
    c.sources["upstreamDNS"] = "cli";
  }
  if (!matchDomains.empty()) {
    auto pieces = splitComma(matchDomains);
    c.MatchDomains = pieces.empty() ? StringList() : StringList(std::move(pieces));
    c.sources["matchDomains"] = "cli";
  }
  auto mark = [&](const char* key, bool changed) {
    // A flag that repeats the present value is not counted as a change: with 1400 in the file and
    // "--mtu 1400" on the command line, the source stays "file".
    if (changed) c.sources[key] = "cli";
  };
  mark("endpoint", c.Endpoint != before.Endpoint);
  mark("id", c.ID != before.ID);
  mark("secret", c.Secret != before.Secret);
  mark("userToken", c.UserToken != before.UserToken);
  mark("mtu", c.MTU != before.MTU);
  mark("dns", c.DNS != before.DNS);
  mark("logLevel", c.LogLevel != before.LogLevel);
  mark("interface", c.InterfaceName != before.InterfaceName);
  mark("httpAddr", c.HTTPAddr != before.HTTPAddr);
  mark("socketPath", c.SocketPath != before.SocketPath);
  mark("pingInterval", c.PingInterval != before.PingInterval);
  mark("pingTimeout", c.PingTimeout != before.PingTimeout);
  mark("enableApi", c.EnableAPI != before.EnableAPI);
  mark("disableHolepunch", c.DisableHolepunch != before.DisableHolepunch);
  mark("overrideDNS", c.OverrideDNS != before.OverrideDNS);
  mark("disableRelay", c.DisableRelay != before.DisableRelay);
  mark("preferLocalRoutes", c.PreferLocalRoutes != before.PreferLocalRoutes);
  mark("tunnelDNS", c.TunnelDNS != before.TunnelDNS);
  return {};
}

// Keeps text and duration in step. A text that is empty or does not parse is itself replaced, so
// with "abc" as the ping interval both the text and the duration become 3s, and the report shows
// the value really in use.
void parseDurations(Config& c) {
  auto parse = [](std::string& text, Duration& out, std::string_view fallback, Duration fallbackValue) {
    if (!text.empty()) {
      if (auto d = gofmt::ParseDuration(text)) {
        out = *d;
        return;
      }
    }
    text = fallback;
    out = fallbackValue;
  };
  parse(c.PingInterval, c.PingIntervalDuration, "3s", std::chrono::seconds(3));
  parse(c.PingTimeout, c.PingTimeoutDuration, "5s", std::chrono::seconds(5));
}

Result<LoadedConfig> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env,
                                const TextSink& usageOut) {
  LoadedConfig out;
  out.config = DefaultConfig();
  auto file = loadConfigFromFile(getClientConfigPath(env));
  if (!file) return std::unexpected(Error::Wrap("failed to load config file", file.error()));
  // The outer result has been checked above; the inner optional is empty when there is no file,
  // and the defaults then go on unchanged.
  if (*file) mergeConfigs(out.config, **file);
  loadConfigFromEnv(out.config, env);
  // Comes last so that flags win over everything else. It reports whether a version or
  // configuration print was asked for; acting on that is left to the caller.
  if (auto st = loadConfigFromCLI(out.config, args, &out.printVersion, &out.showConfig, usageOut); !st) {
    return std::unexpected(st.error());
  }
  parseDurations(out.config);
  return out;
}

std::string EncodeConfig(const Config& c) {
  ordered_json j = ordered_json::object();
  // Members come out in the order of the table, because ordered_json keeps insertion order. Every
  // field is written, those holding defaults too.
  for (const auto& f : kJsonFields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(c.*member)>;
          if constexpr (std::is_same_v<T, StringList>) {
            // An unset list is written as null and an empty one as [], so the two remain distinct
            // in the file.
            j[std::string(f.key)] = (c.*member) ? ordered_json(*(c.*member)) : ordered_json(nullptr);
          } else {
            j[std::string(f.key)] = c.*member;
          }
        },
        f.field);
  }
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character; the default handler would throw instead.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The path is found the same way as in LoadConfig, so with the same environment a saved
// configuration is the one read at the next start.
Status SaveConfig(const Config& config, const EnvLookup& env) {
  // The file holds the client secret and the user token: root only.
  return platform::WriteFileAtomic(getClientConfigPath(env), EncodeConfig(config), 0600);
}

// Builds the text without touching the file system, which is why path and existence are passed in.
// A line reads like "mtu = 1400 [file]", with the layer that set the value in brackets. Both
// credentials must go through maskSecret here.
std::string RenderConfigReport(const Config& c, const std::string& path, bool fileExists) {
  auto src = [&](const char* key) {
    // Looks the key up without inserting it, as the configuration is const; keys use the spelling
    // of the sources map, so "userToken" and not "user-token".
    auto it = c.sources.find(key);
    return it == c.sources.end() ? std::string("default") : it->second;
  };
  std::string out;
  auto line = [&](std::string text) { out += text + "\n"; };
  line("\n=== Norvan Client Configuration ===\n");
  line(fmt::format("Config File: {}", path));
  line(fileExists ? "Config File Status: ✓ exists" : "Config File Status: ✗ not found");
  line("\n--- Configuration Values ---");
  line("Connection:");
  line(fmt::format("  endpoint     = {} [{}]", orNotSet(c.Endpoint), src("endpoint")));
  line(fmt::format("  id           = {} [{}]", orNotSet(c.ID), src("id")));
  line(fmt::format("  secret       = {} [{}]", maskSecret(c.Secret), src("secret")));
  line(fmt::format("  user-token   = {} [{}]", maskSecret(c.UserToken), src("userToken")));
  line("\nNetwork:");
  line(fmt::format("  mtu          = {} [{}]", c.MTU, src("mtu")));
  line(fmt::format("  dns          = {} [{}]", c.DNS, src("dns")));
  line(fmt::format("  upstream-dns = {} [{}]", listText(c.UpstreamDNS), src("upstreamDNS")));
  line(fmt::format("  match-domains-dns = {} [{}]", listText(c.MatchDomains), src("matchDomains")));
  line(fmt::format("  interface    = {} [{}]", c.InterfaceName, src("interface")));
  line("\nLogging:");
  line(fmt::format("  log-level    = {} [{}]", c.LogLevel, src("logLevel")));
  line("\nAPI Server:");
  line(fmt::format("  enable-api   = {} [{}]", gofmt::V(c.EnableAPI), src("enableApi")));
  line(fmt::format("  http-addr    = {} [{}]", c.HTTPAddr, src("httpAddr")));
  line(fmt::format("  socket-path  = {} [{}]", c.SocketPath, src("socketPath")));
  line("\nTiming:");
  line(fmt::format("  ping-interval = {} [{}]", c.PingInterval, src("pingInterval")));
  line(fmt::format("  ping-timeout  = {} [{}]", c.PingTimeout, src("pingTimeout")));
  line("\nAdvanced:");
  line(fmt::format("  disable-holepunch     = {} [{}]", gofmt::V(c.DisableHolepunch), src("disableHolepunch")));
  line(fmt::format("  override-dns          = {} [{}]", gofmt::V(c.OverrideDNS), src("overrideDNS")));
  line(fmt::format("  tunnel-dns            = {} [{}]", gofmt::V(c.TunnelDNS), src("tunnelDNS")));
  line(fmt::format("  disable-relay         = {} [{}]", gofmt::V(c.DisableRelay), src("disableRelay")));
  line(fmt::format("  prefer-local-routes   = {} [{}]", gofmt::V(c.PreferLocalRoutes), src("preferLocalRoutes")));
  line("");
  return out;
}

void Config::ShowConfig() const {
  std::string path = getClientConfigPath();
  // With the error code, exists does not throw; a path that cannot be examined is reported as not
  // found.
  std::error_code ec;
  printOut(RenderConfigReport(*this, path, fs::exists(path, ec)));
}

}  // namespace norvan::daemon
