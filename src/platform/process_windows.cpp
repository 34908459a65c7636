// Windows backend of RunProcess: CreateProcessW with a command line quoted by the rules
// that the C runtime's argument parser reverses, so every argument arrives as it was given;
// standard output and error share one pipe, and only that pipe is inherited (a child
// started at the same time from another thread cannot keep it open).
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/win32.h"

namespace norvan::platform {

namespace {

// One argument in the form CommandLineToArgvW and the C runtime read back unchanged:
// backslashes are literal except before a quote, where they are doubled.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) cmd += L' ';
    appendQuoted(cmd, win::Widen(argv[i]));
  }
  return cmd;
}

// The child's standard streams: inheritable handles, and the only handles it inherits.
struct StdHandles {
  HANDLE input;
  HANDLE output;
  HANDLE error;
};

// CreateProcessW without a console window, with `streams` as the child's standard streams
// and nothing else inherited.
Result<PROCESS_INFORMATION> startProcess(const std::vector<std::string>& argv, const StdHandles& streams,
                                         DWORD extraFlags) {
  std::wstring cmd = commandLine(argv);
  // The list may name each handle once only.
  std::vector<HANDLE> handles;
  for (HANDLE h : {streams.input, streams.output, streams.error}) {
    if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrBuf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return std::unexpected(win::ErrorFor("exec " + argv[0], ::GetLastError()));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(win::ErrorFor("exec " + argv[0], ::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams.input;
  si.StartupInfo.hStdOutput = streams.output;
  si.StartupInfo.hStdError = streams.error;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | extraFlags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return std::unexpected(win::ErrorFor("exec " + argv[0], ::GetLastError()));
  }
  return pi;
}

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!::CreatePipe(&readRaw, &writeRaw, &inherit, 0)) return std::unexpected(win::ErrorFor("pipe", ::GetLastError()));
  win::UniqueHandle readEnd(readRaw), writeEnd(writeRaw);
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  win::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr));
  if (!nul) return std::unexpected(win::ErrorFor("open NUL", ::GetLastError()));

  auto started = startProcess(argv, {.input = nul.get(), .output = writeEnd.get(), .error = writeEnd.get()}, 0);
  if (!started) return std::unexpected(started.error());
  const PROCESS_INFORMATION& pi = *started;
  win::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // Our copy of the write end must go, or reading would never see the end of the output.
  writeEnd.reset();
  nul.reset();

  ProcessResult result;
  char buf[4096];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(readEnd.get(), buf, sizeof(buf), &n, nullptr) || n == 0) break;  // broken pipe: all written
    result.output.append(buf, n);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(win::ErrorFor("wait " + argv[0], ::GetLastError()));
  }
  result.exitCode = static_cast<int>(code);
  return result;
}

namespace {

uint64_t creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring envVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

ProcessIdentity CurrentProcess() {
  return ProcessIdentity{.pid = static_cast<int64_t>(GetCurrentProcessId()), .startTime = creationTime(GetCurrentProcess())};
}

std::optional<ProcessIdentity> IdentifyProcess(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  DWORD code = 0;
  std::optional<ProcessIdentity> out;
  if (GetExitCodeProcess(h, &code) && code == STILL_ACTIVE) out = ProcessIdentity{.pid = pid, .startTime = creationTime(h)};
  CloseHandle(h);
  return out;
}

bool IsRunning(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process.pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && creationTime(h) == process.startTime;
  CloseHandle(h);
  return running;
}

std::string LookPath(std::string_view name) {
  if (name.empty()) return {};
  std::wstring wname = win::Widen(name);
  std::vector<std::wstring> exts{L""};
  std::wstring pathext = envVar(L"PATHEXT");
  for (auto& e : splitList(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext)) exts.push_back(e);
  auto tryBase = [&](const std::wstring& base) -> std::string {
    for (const auto& ext : exts) {
      if (isFile(base + ext)) return win::Narrow(base + ext);
    }
    return {};
  };
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) return tryBase(wname);
  for (const auto& dir : splitList(envVar(L"PATH"))) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    if (auto found = tryBase(base + wname); !found.empty()) return found;
  }
  return {};
}

// In its own process group, so that a console control event sent to us does not reach it,
// with the null device as its standard streams. Our handles to it are closed at once: we
// never wait for it.
Result<int> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to run");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(win::ErrorFor("open NUL", ::GetLastError()));

  auto started = startProcess(argv, {.input = nul.get(), .output = nul.get(), .error = nul.get()},
                              CREATE_NEW_PROCESS_GROUP);
  if (!started) return std::unexpected(started.error());
  const PROCESS_INFORMATION& pi = *started;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace norvan::platform
