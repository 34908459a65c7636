/*
 * Persists the daemon's argument list as a JSON array on disk and masks credential values in lists
 * meant for output. Saving makes the directory and then replaces the file atomically. Loading
 * accepts what saving writes, and also a null document or null elements; other shapes become
 * errors. A loaded list still carries its secrets, so callers pass it through RedactArgs before
 * showing it.
 */
#include "daemon/service_args.h"

#include <filesystem>

#include "gojson/go_json.h"
#include "logger/logger.h"
#include "platform/paths.h"

namespace norvan::daemon {

std::string getServiceArgsPath() {
  return (std::filesystem::path(platform::DataRoot()) / "Norvan" / "service_args.json").string();
}

Status saveServiceArgs(const std::vector<std::string>& args) {
  std::string path = getServiceArgsPath();
  if (auto st = platform::MakeDirs(std::filesystem::path(path).parent_path().string()); !st) {
    return Failf("failed to create config directory: {}", st.error());
  }
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD, where dump's default
  // handler would throw past the Status return.
  std::string text = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto st = platform::WriteFileAtomic(path, text, 0600); !st) {
    return Failf("failed to write service args: {}", st.error());
  }
  return {};
}

Result<std::vector<std::string>> loadServiceArgs() {
  std::string path = getServiceArgsPath();
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrorKind::NotFound)) return std::vector<std::string>{};
    return Failf("failed to read service args: {}", text.error());
  }
  auto j = gojson::ParseFile(*text);
  if (!j) return Failf("failed to unmarshal service args: {}", j.error());
  std::vector<std::string> out;
  if (j->is_null()) return out;
  if (!j->is_array()) {
    return Failf("failed to unmarshal service args: {}", gojson::UnmarshalError(gojson::Kind(*j), "[]string"));
  }
  // A null element becomes an empty string and keeps its place, while one number or object rejects
  // the whole list.
  for (const auto& v : *j) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return Failf("failed to unmarshal service args: {}", gojson::UnmarshalError(gojson::Kind(v), "string"));
    }
  }
  return out;
}

std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  static constexpr std::string_view kSecretFlags[] = {"-secret", "--secret", "-user-token", "--user-token"};
  std::vector<std::string> out = args;
  // For {"--secret", "abc", "-x"}, index 0 matches, ++i masks index 1 and the loop resumes at 2,
  // so a masked value is not itself tested as a flag.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (std::string_view flag : kSecretFlags) {
      if (out[i] == flag) {
        if (i + 1 < out.size()) out[++i] = logger::kRedacted;
        break;
      }
      // The size test keeps the index in range, and requiring '=' leaves longer flags that merely
      // share the prefix untouched.
      if (out[i].size() > flag.size() && out[i].starts_with(flag) && out[i][flag.size()] == '=') {
        out[i] = std::string(flag) + "=" + std::string(logger::kRedacted);
        break;
      }
    }
  }
  return out;
}

}  // namespace norvan::daemon
