// Windows backend of the event log: entries go through ReportEventW under a registered
// source. A source is registered with EventCreate.exe as its message file, whose messages
// print their one insertion string as it is, so no message table of our own is needed.
#include "platform/event_log.h"

#include <windows.h>

#include "base/win32.h"

// <windows.h> maps this name onto its A/W function; here it is our interface's.
#undef OpenEventLog

namespace norvan::platform {

namespace {

constexpr std::wstring_view kSourcesKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr std::wstring_view kMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";

Status checkSource(const std::string& source) {
  // The name becomes a registry key name: no path separators, no empty name.
  if (source.empty() || source.find('\\') != std::string::npos) {
    return Failf("invalid event log source name {}", source);
  }
  return {};
}

class WindowsEventLog final : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE h) : h_(h) {}
  ~WindowsEventLog() override { ::DeregisterEventSource(h_); }
  WindowsEventLog(const WindowsEventLog&) = delete;
  WindowsEventLog& operator=(const WindowsEventLog&) = delete;

  Status Info(uint32_t eventId, std::string_view msg) override { return report(EVENTLOG_INFORMATION_TYPE, eventId, msg); }
  Status Warning(uint32_t eventId, std::string_view msg) override { return report(EVENTLOG_WARNING_TYPE, eventId, msg); }
  Status Error(uint32_t eventId, std::string_view msg) override { return report(EVENTLOG_ERROR_TYPE, eventId, msg); }

 private:
  Status report(WORD type, uint32_t eventId, std::string_view msg) {
    std::wstring text = win::Widen(msg);
    const wchar_t* strings[] = {text.c_str()};
    // ReportEventW may be called from several threads on one handle.
    if (!::ReportEventW(h_, type, 0, eventId, nullptr, 1, 0, strings, nullptr)) {
      return std::unexpected(win::ErrorFor("ReportEvent", ::GetLastError()));
    }
    return {};
  }

  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<EventLog>> OpenEventLogAt(const std::string& source, const std::string& server) {
  if (auto st = checkSource(source); !st) return std::unexpected(st.error());
  std::wstring wserver = win::Widen(server);
  HANDLE h = ::RegisterEventSourceW(server.empty() ? nullptr : wserver.c_str(), win::Widen(source).c_str());
  if (h == nullptr) return std::unexpected(win::ErrorFor("RegisterEventSource", ::GetLastError()));
  return std::unique_ptr<EventLog>(new WindowsEventLog(h));
}

Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& source) { return OpenEventLogAt(source, ""); }

Status InstallEventLogSource(const std::string& source) {
  if (auto st = checkSource(source); !st) return st;
  std::wstring key = std::wstring(kSourcesKey) + win::Widen(source);
  HKEY h = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::ErrorFor("", static_cast<DWORD>(rc)));
  // A key left by an earlier installation is rewritten rather than refused, so a reinstall
  // after an interrupted removal works.
  auto setDword = [&](const wchar_t* name, DWORD value) {
    return ::RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  };
  std::wstring file(kMessageFile);
  rc = ::RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) rc = setDword(L"TypesSupported", EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
  if (rc == ERROR_SUCCESS) rc = setDword(L"CustomSource", 1);
  ::RegCloseKey(h);
  if (rc != ERROR_SUCCESS) {
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return std::unexpected(win::ErrorFor("", static_cast<DWORD>(rc)));
  }
  return {};
}

Status RemoveEventLogSource(const std::string& source) {
  if (auto st = checkSource(source); !st) return st;
  std::wstring key = std::wstring(kSourcesKey) + win::Widen(source);
  LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  if (rc != ERROR_SUCCESS) return std::unexpected(win::ErrorFor("", static_cast<DWORD>(rc)));
  return {};
}

}  // namespace norvan::platform
