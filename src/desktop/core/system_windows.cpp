// Windows backend of the desktop's System: the computer name, the MachineGuid through
// reg.exe, the adapter list, helper programs through platform/process.h, ShellExecuteW for
// links, HKCU\Software\Classes\norvan for the norvan:// scheme and %LOCALAPPDATA% for the
// daemon's log.
#include "desktop/core/system.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>

#include "base/strings.h"
#include "base/win32.h"
#include "desktop/core/daemon_starter.h"
#include "desktop/core/url_scheme.h"
#include "platform/registry.h"

namespace norvan::desktop {

const PlatformTexts kPlatformTexts{.osName = "windows", .arch = "amd64", .platform = "win32", .daemonExecutable = "norvan-client.exe"};

namespace {

// Asks twice: the first call returns the length including the terminating NUL, the second the
// length without it. For "abc" that is 4, then 3, and the resize drops the NUL. An unset variable
// and an empty one both come back as an empty string.
std::string env(std::string_view name) {
  std::wstring wname = win::Widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::Narrow(value);
}

class WindowsSystem final : public PlatformSystem {
 public:
  std::string Hostname() override {
    wchar_t buf[256];
    // Going in, n is the room in characters; coming out, it is the length without the NUL, which
    // bounds the view below.
    DWORD n = 256;
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return {};
    return win::Narrow(std::wstring_view(buf, n));
  }
  // The last word of reg.exe's answer is the value.
  std::string MachineId() override {
    auto r = platform::RunProcess({"reg.exe", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    if (!r || r->exitCode != 0) return {};
    // The line breaks at the end of the output must go first: otherwise the search would stop at
    // the last of them and yield an empty value. "REG_SZ    1a2b" gives "1a2b".
    std::string_view out = TrimSpace(r->output);
    auto space = out.find_last_of(" \t\r\n");
    return std::string(space == std::string_view::npos ? out : out.substr(space + 1));
  }
  std::string KernelVersion() override {
    auto r = platform::RunProcess({"uname", "-v"});
    if (!r || r->exitCode != 0) return {};
    return std::string(TrimSpace(r->output));
  }
  int NetworkInterfaceCount() override {
    // When the buffer is too small, GetAdaptersAddresses writes the needed size into `size`, and
    // the next round resizes to it. The list can grow between two calls, hence up to four rounds.
    // An overflow that outlasts them, like any other error, counts as 0.
    ULONG size = 16 * 1024;
    std::string buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return 0;
    int n = 0;
    // The adapters form a linked list inside buf. Neither type nor state is looked at, so loopback
    // and disconnected adapters count too.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) ++n;
    return n;
  }
  std::string Getenv(std::string_view name) override { return env(name); }
  bool IsPrivileged() override { return false; }
  std::vector<int> EndpointLockHolders(const std::vector<std::string>&) override { return {}; }

  Status OpenExternal(const std::string& url) override {
    std::wstring wurl = win::Widen(url);
    // The returned handle is really a number, and only values above 32 mean success.
    auto rc = reinterpret_cast<intptr_t>(::ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return Fail(win::ErrorFor("open " + url, ::GetLastError()));
    return {};
  }

  // HKCU\Software\Classes\norvan: "URL:Norvan Protocol", an empty "URL Protocol" and the
  // command "<exe>" "%1" under shell\open\command.
  Status RegisterURLScheme(const std::string& executable) override {
    using platform::registry::Access;
    using platform::registry::Key;
    using platform::registry::Root;
    std::string base = fmt::format("Software\\Classes\\{}", kURLScheme);
    auto key = Key::Create(Root::CurrentUser, base, Access::ReadWrite);
    if (!key) return Fail(key.error());
    // Each step returns its own error at once; whatever the earlier steps wrote stays in the
    // registry.
    if (auto st = key->SetString("", "URL:Norvan Protocol"); !st) return st;
    if (auto st = key->SetString("URL Protocol", ""); !st) return st;
    auto command = Key::Create(Root::CurrentUser, base + "\\shell\\open\\command", Access::ReadWrite);
    if (!command) return Fail(command.error());
    // The quotes keep a path with spaces, and the link, as one argument each: C:\My Apps\n.exe
    // becomes "C:\My Apps\n.exe" "%1", where Windows puts the link in place of %1.
    return command->SetString("", fmt::format("\"{}\" \"%1\"", executable));
  }

  std::string DaemonLogDir() override {
    std::string base = env("LOCALAPPDATA");
    // APPDATA is only the fallback; with neither variable set the result is empty, not a relative
    // path.
    if (base.empty()) base = env("APPDATA");
    if (base.empty()) return {};
    return base + "\\Norvan\\logs";
  }
};

}  // namespace

void StartDaemon(System& sys, const std::string& executable, const std::string& logPath,
                 [[maybe_unused]] const std::vector<std::string>& endpoints, std::vector<std::string>& diagnostics) {
  StartDaemonWindows(sys, executable, logPath, diagnostics);
}

System& RealSystem() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers, who do not
  // own it.
  static WindowsSystem system;
  return system;
}

}  // namespace norvan::desktop
