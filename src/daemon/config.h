// The daemon's configuration: built-in defaults, the JSON file, environment variables and
// command-line flags, each layer overriding the one before, with the origin of every value
// ("default", "file", "environment", "cli") kept for the report of -show-config. The file
// is written back after each start so it always holds the settings of the last start.
//
// Threads: none of its own; everything here runs once, at the start of a daemon run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::daemon {

inline constexpr std::string_view kVersion = "1.5.0";

struct Config {
  std::string Endpoint;
  std::string ID;
  std::string Secret;
  std::string UserToken;
  int64_t MTU = 0;
  std::string DNS;
  std::optional<std::vector<std::string>> UpstreamDNS;  // absent: never set (JSON null)
  std::string InterfaceName;
  std::optional<std::vector<std::string>> MatchDomains;
  std::string LogLevel;
  std::string LogFilePath;
  int64_t LogMaxSize = 0;
  int64_t LogMaxBackups = 0;
  int64_t LogMaxAge = 0;
  bool LogCompress = false;
  bool EnableAPI = false;
  std::string HTTPAddr;
  // Only a flag (never stored in the file): serving the API beyond loopback must be asked
  // for at each start.
  bool HTTPAllowRemote = false;
  std::string SocketPath;
  std::string PingInterval;
  std::string PingTimeout;
  bool DisableHolepunch = false;
  bool OverrideDNS = false;
  bool TunnelDNS = false;
  bool DisableRelay = false;
  bool PreferLocalRoutes = false;
  Duration PingIntervalDuration{};
  Duration PingTimeoutDuration{};
  std::map<std::string, std::string> sources;
  std::string Version;

  // Prints the origin report to standard output.
  void ShowConfig() const;
};

// Reads a variable of the daemon's environment; empty when unset. Tests pass their own.
using EnvLookup = std::function<std::string(std::string_view name)>;
std::string SystemEnv(std::string_view name);

// Where parser errors and usage go (standard error by default).
using TextSink = std::function<void(std::string_view)>;

struct LoadedConfig {
  Config config;
  bool printVersion = false;
  bool showConfig = false;
};

Config DefaultConfig();

// Defaults, file, environment, flags, then the ping durations. Errors: "failed to load
// config file: %w" (unreadable or invalid file), or the flag parser's message.
Result<LoadedConfig> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env = SystemEnv,
                                const TextSink& usageOut = {});

// Writes every stored member in table order, two-space indented, readable by root only.
Status SaveConfig(const Config& config, const EnvLookup& env = SystemEnv);

// CONFIG_FILE, else <data root>/Norvan/client/config.json (whose directory is created; a
// failure prints "Warning: Failed to create config directory: %v" and the path is kept).
std::string getClientConfigPath(const EnvLookup& env = SystemEnv);

// "a, ,b," -> {"a", "b"}.
std::vector<std::string> splitComma(std::string_view text);

// The layers one by one (LoadConfig runs them in this order).
Result<std::optional<Config>> loadConfigFromFile(const std::string& path);
void mergeConfigs(Config& dst, const Config& file);
void loadConfigFromEnv(Config& config, const EnvLookup& env);
Status loadConfigFromCLI(Config& config, const std::vector<std::string>& args, bool* printVersion,
                         bool* showConfig, const TextSink& usageOut = {});
void parseDurations(Config& config);

// The -show-config report for a file at `path` that does or does not exist.
std::string RenderConfigReport(const Config& config, const std::string& path, bool fileExists);
// The file's JSON text, and back (members matched as loadConfigFromFile does).
std::string EncodeConfig(const Config& config);
Result<Config> DecodeConfig(const std::string& text);

}  // namespace norvan::daemon
