// Choosing the service manager backend, and the pieces both Linux backends share: the state
// directory and the start-parameter hand-over.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "platform/paths.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"

namespace norvan::platform {

std::string ServiceStateDir() { return NorvanDataDir() + "/service"; }

// sigabbrev_np gives the name without its prefix, so signal 11 becomes "SIGSEGV" on x86 and ARM; a
// number it has no name for is printed as it is.
std::string DescribeExit(bool signaled, int value) {
  if (!signaled) return fmt::format("exit status {}", value);
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("killed by signal {}", value);
  return fmt::format("killed by signal SIG{}", abbrev);
}

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  const char* forced = std::getenv("NORVAN_SERVICE_MANAGER");
  std::string backend = forced != nullptr ? forced : "";
  // An empty variable counts as unset. The error_code overload makes a failed check choose the
  // supervisor instead of throwing.
  if (backend.empty()) {
    std::error_code ec;
    backend = std::filesystem::is_directory("/run/systemd/system", ec) ? "systemd" : "supervisor";
  }
  if (backend == "systemd") return NewSystemdServiceManager("/etc/systemd/system", ServiceStateDir());
  if (backend == "supervisor") return NewSupervisorServiceManager(ServiceStateDir());
  return Failf("unknown service manager backend {}", gofmt::Quote(backend));
}

namespace {
// SupervisedService::Delete removes this file by its suffix, so the two must agree.
std::string paramsPath(const std::string& stateDir, const std::string& name) {
  return stateDir + "/" + name + ".params.json";
}
}  // namespace

// Call this before the service process is launched, since that process looks for the file just
// once, at its start. Bytes that are not valid UTF-8 are replaced, where the default handler would
// throw.
Status WriteStartParameters(const std::string& stateDir, const std::string& name,
                            const std::vector<std::string>& args) {
  if (auto st = MakeDirs(stateDir); !st) return st;
  ::chmod(stateDir.c_str(), 0700);
  // The parameters may hold the client secret.
  return WriteFileAtomic(paramsPath(stateDir, name),
                         nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

// SupervisedService::removeStatusFiles finds these files by the "<name>.status-" prefix; change
// both together.
std::string ServiceStatusFile(const std::string& stateDir, const std::string& name, long pid) {
  return stateDir + "/" + name + ".status-" + std::to_string(pid);
}

std::vector<std::string> TakeStartParameters(const std::string& stateDir, const std::string& name) {
  std::string path = paramsPath(stateDir, name);
  auto text = ReadFile(path);
  if (!text) return {};
  ::unlink(path.c_str());
  // With exceptions off, malformed text yields a discarded value, which is not an array, so the
  // result is empty. The file is already gone by then, so bad content is not met again at the next
  // start.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace norvan::platform
