// Windows backend of the service manager: the service control manager itself. Handles are
// opened with full access when the caller may have it, else with what a plain user may do
// (query the state), so that `status` also works from an unelevated console.
#include "platform/service_manager.h"

#include <windows.h>

#include <vector>

#include "platform/paths.h"
#include "base/win32.h"

// <windows.h> maps these names onto its A/W functions; here they are our interface's methods.
#undef OpenService
#undef CreateService

namespace norvan::platform {

std::string ServiceStateDir() { return NorvanDataDir() + "\\service"; }

namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Error lastError() { return win::ErrorFor("", ::GetLastError()); }

ServiceState mapState(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return ServiceState::Stopped;
    case SERVICE_START_PENDING: return ServiceState::StartPending;
    case SERVICE_STOP_PENDING: return ServiceState::StopPending;
    case SERVICE_RUNNING: return ServiceState::Running;
    case SERVICE_CONTINUE_PENDING: return ServiceState::ContinuePending;
    case SERVICE_PAUSE_PENDING: return ServiceState::PausePending;
    case SERVICE_PAUSED: return ServiceState::Paused;
    default: return ServiceState::Unknown;
  }
}

class ScmService final : public Service {
 public:
  explicit ScmService(ScHandle h) : h_(std::move(h)) {}

  Result<ServiceState> Query() override {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(h_.get(), &st)) return std::unexpected(lastError());
    return mapState(st.dwCurrentState);
  }

  // The service manager keeps no count of restarts; what it shows is a service that stopped
  // with a failure code, which its recovery actions start again.
  Result<RestartInfo> QueryRestarts() override {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(h_.get(), &st)) return std::unexpected(lastError());
    RestartInfo info;
    if (st.dwCurrentState != SERVICE_STOPPED || st.dwWin32ExitCode == NO_ERROR) return info;
    DWORD code = st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st.dwServiceSpecificExitCode : st.dwWin32ExitCode;
    info.lastFailure = st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                           ? "exit code " + std::to_string(code)
                           : "exit code " + std::to_string(code) + " (" + win::ErrorText(code) + ")";
    info.restarting = hasRestartActions();
    return info;
  }

  Status Start(const std::vector<std::string>& args) override {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const auto& a : args) wide.push_back(win::Widen(a));
    std::vector<const wchar_t*> ptrs;
    for (const auto& w : wide) ptrs.push_back(w.c_str());
    if (!::StartServiceW(h_.get(), static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data())) {
      return std::unexpected(lastError());
    }
    return {};
  }

  Result<ServiceState> Stop() override {
    SERVICE_STATUS st{};
    if (!::ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) return std::unexpected(lastError());
    return mapState(st.dwCurrentState);
  }

  Status Delete() override {
    if (!::DeleteService(h_.get())) return std::unexpected(lastError());
    return {};
  }

 private:
  bool hasRestartActions() {
    DWORD needed = 0;
    ::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<BYTE> buf(needed);
    if (!::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), needed, &needed)) return false;
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    for (DWORD i = 0; i < fa->cActions; ++i) {
      if (fa->lpsaActions[i].Type == SC_ACTION_RESTART) return true;
    }
    return false;
  }

  ScHandle h_;
};

// The binary path as the service manager parses it: quoted, so a path with blanks is one
// program and not a program plus arguments.
std::wstring quotedPath(const std::string& path) { return L"\"" + win::Widen(path) + L"\""; }

class ScmManager final : public ServiceManager {
 public:
  explicit ScmManager(ScHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<Service>> OpenService(const std::string& name) override {
    std::wstring wname = win::Widen(name);
    SC_HANDLE s = ::OpenServiceW(h_.get(), wname.c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
      s = ::OpenServiceW(h_.get(), wname.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    }
    if (s == nullptr) return std::unexpected(lastError());
    return std::unique_ptr<Service>(new ScmService(ScHandle(s)));
  }

  Result<std::unique_ptr<Service>> CreateService(const ServiceConfig& config) override {
    std::wstring name = win::Widen(config.name), display = win::Widen(config.displayName), path = quotedPath(config.binaryPath);
    // No account: the service runs as LocalSystem. Start parameters travel with each start.
    ScHandle s(::CreateServiceW(h_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
    if (!s) return std::unexpected(lastError());
    auto undo = [&](Error err) -> Result<std::unique_ptr<Service>> {
      ::DeleteService(s.get());
      return std::unexpected(std::move(err));
    };
    if (!config.description.empty()) {
      std::wstring description = win::Widen(config.description);
      SERVICE_DESCRIPTIONW d{description.data()};
      if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d)) return undo(lastError());
    }
    // Recovery: restart after a crash, and (the flag) also after a stop with a failure code.
    std::vector<SC_ACTION> actions;
    for (Duration d : RestartPolicy::Delays()) {
      actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())});
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod =
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(RestartPolicy::kHealthyUptime).count());
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    // A service manager that does not know a recovery setting (ERROR_INVALID_LEVEL, as Wine's
    // for the flag) still gets a working service: recovery is what it adds, not what it needs.
    auto configure = [&](DWORD level, void* info) {
      return ::ChangeServiceConfig2W(s.get(), level, info) || ::GetLastError() == ERROR_INVALID_LEVEL;
    };
    if (!configure(SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return undo(lastError());
    SERVICE_FAILURE_ACTIONS_FLAG onFailureCodes{TRUE};
    if (!configure(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onFailureCodes)) return undo(lastError());
    return std::unique_ptr<Service>(new ScmService(std::move(s)));
  }

  std::string_view Backend() const override { return "scm"; }

 private:
  ScHandle h_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (h == nullptr) return std::unexpected(lastError());
  return std::unique_ptr<ServiceManager>(new ScmManager(ScHandle(h)));
}

}  // namespace norvan::platform
