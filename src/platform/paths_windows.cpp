// Windows backend of the daemon's file locations and file helpers. Paths are UTF-8 in our
// strings and UTF-16 at the API; files restricted to the owner on Linux (no group or other
// bits) get an access list that lets only LocalSystem and the Administrators group in.
#include "platform/paths.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <random>

#include "base/win32.h"

namespace norvan::platform {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string knownProgramData() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path != nullptr) {
    out = win::Narrow(path);
  }
  ::CoTaskMemFree(path);
  return out.empty() ? std::string("C:\\ProgramData") : out;
}

// "dir\name" without doubling a separator that `dir` already ends with.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

// A protected access list: full control for LocalSystem and Administrators, nothing
// inherited from the directory, so no other account can read the file.
class RestrictedSecurity {
 public:
  RestrictedSecurity() {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                &sd_, nullptr)) {
      err_ = ::GetLastError();
      sd_ = nullptr;
    }
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~RestrictedSecurity() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  RestrictedSecurity(const RestrictedSecurity&) = delete;
  RestrictedSecurity& operator=(const RestrictedSecurity&) = delete;

  bool ok() const { return sd_ != nullptr; }
  DWORD error() const { return err_; }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD err_ = 0;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

std::string DataRootFrom(std::string_view programData) {
  return programData.empty() ? knownProgramData() : std::string(programData);
}

std::string DataRoot() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = ::GetEnvironmentVariableW(L"PROGRAMDATA", buf, MAX_PATH + 1);
  if (n == 0) return DataRootFrom("");
  if (n <= MAX_PATH) return DataRootFrom(win::Narrow(std::wstring_view(buf, n)));
  std::wstring big(n, L'\0');
  n = ::GetEnvironmentVariableW(L"PROGRAMDATA", big.data(), n);
  big.resize(n);
  return DataRootFrom(win::Narrow(big));
}

std::string NorvanDataDir() { return join(DataRoot(), "Norvan"); }

Status MakeDirs(const std::string& dir) {
  // Skip what names the volume: "C:\", "\\server\share\" or "\\?\C:\".
  std::size_t start = 0;
  if (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1])) {
    int seps = 0;
    for (start = 2; start < dir.size(); ++start) {
      if (isSeparator(dir[start]) && ++seps == 2) break;
    }
    if (dir.starts_with("\\\\?\\") && dir.size() >= 6 && dir[5] == ':') start = 6;
  } else if (dir.size() >= 2 && dir[1] == ':') {
    start = 2;
  }
  std::size_t pos = start;
  while (pos < dir.size()) {
    while (pos < dir.size() && isSeparator(dir[pos])) ++pos;
    if (pos >= dir.size()) break;
    std::size_t end = pos;
    while (end < dir.size() && !isSeparator(dir[end])) ++end;
    std::string part = dir.substr(0, end);
    std::wstring wide = win::Widen(part);
    DWORD existing = ::GetFileAttributesW(wide.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
      // Already there (creating it again could be refused on a parent we may not write).
    } else if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win::ErrorFor("mkdir " + part, err));
      DWORD attrs = ::GetFileAttributesW(wide.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::unexpected(win::ErrorFor("mkdir " + dir, ERROR_DIRECTORY));
      }
    }
    pos = end;
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::size_t slash = path.find_last_of("\\/");
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "." + name + ".tmp-" + std::to_string(std::random_device{}() & 0xffffff);
  std::wstring wtmp = win::Widen(tmp);

  RestrictedSecurity restricted;
  SECURITY_ATTRIBUTES* sa = nullptr;
  if ((mode & 077) == 0) {
    if (!restricted.ok()) return std::unexpected(win::ErrorFor("open " + path, restricted.error()));
    sa = restricted.attributes();
  }
  win::UniqueHandle file(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win::ErrorFor("open " + path, ::GetLastError()));
  auto fail = [&](std::string_view op, DWORD err) {
    file.reset();
    ::DeleteFileW(wtmp.c_str());
    return std::unexpected(win::ErrorFor(std::string(op) + " " + path, err));
  };
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &written, nullptr)) return fail("write", ::GetLastError());
    data.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) return fail("sync", ::GetLastError());
  file.reset();
  // The new file keeps its own access list when it replaces the old one, so the restriction
  // holds also for a file that existed with a wider one.
  if (!::MoveFileExW(wtmp.c_str(), win::Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", ::GetLastError());
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  win::UniqueHandle file(::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win::ErrorFor("open " + path, ::GetLastError()));
  std::string out;
  char buf[16384];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof(buf), &n, nullptr)) {
      return std::unexpected(win::ErrorFor("read " + path, ::GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(win::ErrorFor("GetModuleFileName", ::GetLastError()));
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::unexpected(win::ErrorFor("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace norvan::platform
