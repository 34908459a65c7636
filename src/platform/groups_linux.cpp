// Groups through the system's account database and its groupadd tool (so that every
// backend of the database, not only /etc/group, gets the new group).
#include "platform/groups.h"

#include <grp.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/process.h"

namespace norvan::platform {
std::optional<uint32_t> LookupGroupID(std::string_view name) {
  std::string text(name);
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(4096);
  while (::getgrnam_r(text.c_str(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

Status EnsureSystemGroup(std::string_view name) {
  std::string group(name);
  if (LookupGroupID(group)) return {};
  auto result = RunProcess({"groupadd", "--system", group});
  if (!result) return Failf("failed to create group {}: {}", group, result.error());
  // 9: another process created it meanwhile.
  if (result->exitCode != 0 && result->exitCode != 9) {
    std::string output = result->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return Failf("failed to create group {}: groupadd exited with status {}: {}", group, result->exitCode, output);
  }
  return {};
}

}  // namespace norvan::platform
