// Windows backend of the service process's side: the service control dispatcher. The main
// thread blocks in StartServiceCtrlDispatcherW and runs the control handler; the service
// main runs on a thread the dispatcher starts, registers the handler and runs Execute there.
// Controls become requests on a channel; the states Execute sends are reported through
// SetServiceStatus by a status thread.
//
// State: one service per process, so the dispatcher's state is process-wide and lives in
// RunServiceDispatcher's frame; the handler and the service main reach it through a pointer
// that is set only while the dispatcher runs. Once the dispatcher has returned, no handler
// call can still be running, so the state outlives every use.
#include "platform/service_host.h"

#include <windows.h>
#include <tlhelp32.h>

#include <mutex>
#include <thread>

#include "base/win32.h"

namespace norvan::platform {

namespace {

struct DispatchState {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  Result<uint32_t> result = 0u;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Channel<ChangeRequest> requests{8};
  std::mutex mu;  // guards current and checkpoint
  ServiceStatus current;
  DWORD checkpoint = 0;
};

DispatchState* g_dispatch = nullptr;

DWORD toWin32(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return SERVICE_STOPPED;
    case ServiceState::StartPending: return SERVICE_START_PENDING;
    case ServiceState::StopPending: return SERVICE_STOP_PENDING;
    case ServiceState::Running: return SERVICE_RUNNING;
    case ServiceState::ContinuePending: return SERVICE_CONTINUE_PENDING;
    case ServiceState::PausePending: return SERVICE_PAUSE_PENDING;
    case ServiceState::Paused: return SERVICE_PAUSED;
    case ServiceState::Unknown: break;
  }
  return SERVICE_RUNNING;
}

void report(DispatchState& st, ServiceStatus s, DWORD exitCode = NO_ERROR, DWORD specificExitCode = 0) {
  SERVICE_STATUS ss{};
  ss.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ss.dwCurrentState = toWin32(s.state);
  ss.dwControlsAccepted = s.accepts;
  ss.dwWin32ExitCode = exitCode;
  ss.dwServiceSpecificExitCode = specificExitCode;
  {
    std::lock_guard lock(st.mu);
    st.current = s;
    bool pending = s.state == ServiceState::StartPending || s.state == ServiceState::StopPending ||
                   s.state == ServiceState::ContinuePending || s.state == ServiceState::PausePending;
    st.checkpoint = pending ? st.checkpoint + 1 : 0;
    ss.dwCheckPoint = st.checkpoint;
    // A stop waits up to 10 s for the daemon to finish: give the manager more than that.
    ss.dwWaitHint = pending ? 15000 : 0;
  }
  ::SetServiceStatus(st.statusHandle, &ss);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* st = static_cast<DispatchState*>(context);
  ServiceCommand cmd;
  switch (control) {
    case SERVICE_CONTROL_STOP: cmd = ServiceCommand::Stop; break;
    case SERVICE_CONTROL_SHUTDOWN: cmd = ServiceCommand::Shutdown; break;
    case SERVICE_CONTROL_INTERROGATE: cmd = ServiceCommand::Interrogate; break;
    case SERVICE_CONTROL_PAUSE: cmd = ServiceCommand::Pause; break;
    case SERVICE_CONTROL_CONTINUE: cmd = ServiceCommand::Continue; break;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
  std::lock_guard lock(st->mu);
  st->requests.TrySend(ChangeRequest{cmd, st->current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  DispatchState& st = *g_dispatch;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
  if (args.empty()) args.push_back(win::Narrow(st.name));

  st.statusHandle = ::RegisterServiceCtrlHandlerExW(st.name.c_str(), controlHandler, &st);
  if (st.statusHandle == nullptr) {
    st.result = std::unexpected(win::ErrorFor("RegisterServiceCtrlHandlerEx", ::GetLastError()));
    return;
  }
  Channel<ServiceStatus> changes(16);
  std::thread statusThread([&] {
    while (auto s = changes.Recv()) report(st, *s);
  });
  auto [specific, code] = st.handler->Execute(args, st.requests, changes);
  changes.Close();
  statusThread.join();
  st.result = code;
  if (specific) {
    report(st, ServiceStatus{ServiceState::Stopped, 0}, ERROR_SERVICE_SPECIFIC_ERROR, code);
  } else {
    report(st, ServiceStatus{ServiceState::Stopped, 0}, code);
  }
}

bool sameFileName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

// A service process is a child of the service control manager's process, services.exe in
// the system directory. Asking the dispatcher instead would block a console process until
// the connection attempt fails and cannot be undone, so the parent decides.
bool IsRunningAsService() {
  DWORD self = ::GetCurrentProcessId();
  win::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD parent = 0;
  bool found = false;
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok; ok = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found || parent == 0) return false;
  win::UniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!proc) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  if (!::QueryFullProcessImageNameW(proc.get(), 0, image, &size)) return false;
  wchar_t sysdir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  return sameFileName(std::wstring(image, size), std::wstring(sysdir, n) + L"\\services.exe");
}

Result<uint32_t> RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  DispatchState st;
  st.name = win::Widen(name);
  st.handler = &handler;
  g_dispatch = &st;
  SERVICE_TABLE_ENTRYW table[] = {{st.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = ::StartServiceCtrlDispatcherW(table);
  DWORD err = ::GetLastError();
  g_dispatch = nullptr;
  if (!ok) return std::unexpected(win::ErrorFor("", err));
  return st.result;
}

}  // namespace norvan::platform
