// Windows backend of the registry helper: RegOpenKeyExW/RegCreateKeyExW, RegQueryValueExW,
// RegSetValueExW, RegEnumKeyExW. Values are read in two steps (size, then data) and read
// again when they grew in between.
#include <windows.h>

#include "base/win32.h"
#include "platform/registry.h"

namespace norvan::platform::registry {
namespace {

// These are predefined handles, so they need no closing.
HKEY rootKey(Root root) { return root == Root::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Maps the access to the rights asked for at opening; a value outside the enum gets read access
// only.
REGSAM samOf(Access access) {
  switch (access) {
    case Access::Read:
      return KEY_READ;
    case Access::Write:
      return KEY_WRITE;
    case Access::ReadWrite:
      return KEY_READ | KEY_WRITE;
  }
  return KEY_READ;
}

// Registry functions return their error code rather than setting the last error, so the code is
// passed in directly.
Error regError(LSTATUS rc) { return win::ErrorFor("", static_cast<DWORD>(rc)); }

// The raw value and its type.
Result<std::pair<DWORD, std::vector<wchar_t>>> queryValue(HKEY key, std::string_view name) {
  const std::wstring wname = win::Widen(name);
  // Another process may enlarge the value between the size query and the read; after four such
  // tries the caller gets ERROR_MORE_DATA.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return Fail(regError(rc));
    // Room for a terminating null the stored value may lack.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
    // Only the measured size is offered, not the two spare characters: for 10 bytes the buffer
    // holds 7 characters and 10 bytes are offered.
    DWORD got = static_cast<DWORD>((buf.size() - 2) * sizeof(wchar_t));
    rc = RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // changed between the two calls
    if (rc != ERROR_SUCCESS) return Fail(regError(rc));
    // Cut to what was really read, since the value may also have shrunk in between.
    buf.resize(got / sizeof(wchar_t));
    return std::pair{type, std::move(buf)};
  }
  return Fail(regError(ERROR_MORE_DATA));
}

// Stops at the first null, or takes all the data when there is none, so both stored forms of "ab"
// give "ab".
std::string textOf(const std::vector<wchar_t>& data) {
  std::wstring_view v(data.data(), data.size());
  if (auto nul = v.find(L'\0'); nul != std::wstring_view::npos) v = v.substr(0, nul);
  return win::Narrow(v);
}

}  // namespace

Result<Key> Key::Open(Root root, std::string_view path, Access access) {
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(rootKey(root), win::Widen(path).c_str(), 0, samOf(access), &h);
  if (rc != ERROR_SUCCESS) return Fail(regError(rc));
  // The new Key owns the handle and closes it when destroyed.
  return Key(h);
}

Result<Key> Key::Create(Root root, std::string_view path, Access access) {
  HKEY h = nullptr;
  // Non-volatile, so a created key survives a restart. An existing key is simply opened, and the
  // caller is not told which happened.
  LSTATUS rc = RegCreateKeyExW(rootKey(root), win::Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               samOf(access), nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(regError(rc));
  return Key(h);
}

Key& Key::operator=(Key&& o) noexcept {
  // Without this test a self-move would close the handle it is meant to keep. The old handle is
  // closed before the new one is taken, and an error from that close is dropped.
  if (this != &o) {
    (void)Close();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Key::~Key() { (void)Close(); }

Status Key::Close() {
  if (h_ == nullptr) return {};
  // The member is cleared before the close, so the handle is given up even if closing fails, and a
  // second Close does nothing and succeeds.
  LSTATUS rc = RegCloseKey(static_cast<HKEY>(std::exchange(h_, nullptr)));
  if (rc != ERROR_SUCCESS) return Fail(regError(rc));
  return {};
}

Result<std::string> Key::GetString(std::string_view name) const {
  if (h_ == nullptr) return Fail(ErrClosed());
  auto value = queryValue(static_cast<HKEY>(h_), name);
  if (!value) return Fail(value.error());
  // Numbers and binary data are refused rather than read as text.
  if (value->first != REG_SZ && value->first != REG_EXPAND_SZ) {
    return Fail(Error("unexpected key value type"));
  }
  return textOf(value->second);
}

Result<std::vector<std::string>> Key::GetStrings(std::string_view name) const {
  if (h_ == nullptr) return Fail(ErrClosed());
  auto value = queryValue(static_cast<HKEY>(h_), name);
  if (!value) return Fail(value.error());
  const auto& data = value->second;
  // A single text is returned even when empty, giving a list with one empty text, while an empty
  // multi-text value gives an empty list.
  if (value->first == REG_SZ || value->first == REG_EXPAND_SZ) return std::vector<std::string>{textOf(data)};
  if (value->first != REG_MULTI_SZ) return Fail(Error("unexpected key value type"));
  // Null-separated texts ending with an empty one; a missing final null is tolerated.
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one past the end so that a last text without a null is still taken. For "a", null, "b",
  // null, null it adds "a" at 1 and "b" at 3, then stops at 4, where start is 4 too.
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == L'\0') {
      if (i == start) break;  // the empty text that ends the list
      out.push_back(win::Narrow(std::wstring_view(data.data() + start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

Status Key::SetString(std::string_view name, std::string_view value) {
  if (h_ == nullptr) return Fail(ErrClosed());
  const std::wstring wvalue = win::Widen(value);
  // The size is in bytes and counts the terminating null: "ab" is 3 characters, so 6 bytes.
  const DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));
  // The type is written along with the data, so a value that held another type becomes REG_SZ.
  LSTATUS rc = RegSetValueExW(static_cast<HKEY>(h_), win::Widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return Fail(regError(rc));
  return {};
}

Status Key::DeleteValue(std::string_view name) {
  if (h_ == nullptr) return Fail(ErrClosed());
  LSTATUS rc = RegDeleteValueW(static_cast<HKEY>(h_), win::Widen(name).c_str());
  // Unlike DeleteTree, a value that is not there is reported as an error.
  if (rc != ERROR_SUCCESS) return Fail(regError(rc));
  return {};
}

Result<std::vector<std::string>> Key::SubKeyNames() const {
  if (h_ == nullptr) return Fail(ErrClosed());
  std::vector<std::string> names;
  wchar_t name[256];  // key names are at most 255 characters
  for (DWORD i = 0;; ++i) {
    // Set anew for each call: it goes in as the buffer size and comes back as the name's length
    // without the null, so a short name would otherwise leave too little room for the next.
    DWORD len = static_cast<DWORD>(std::size(name));
    LSTATUS rc = RegEnumKeyExW(static_cast<HKEY>(h_), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return Fail(regError(rc));
    names.push_back(win::Narrow(std::wstring_view(name, len)));
  }
  return names;
}

Status DeleteTree(Root root, std::string_view path) {
  LSTATUS rc = RegDeleteTreeW(rootKey(root), win::Widen(path).c_str());
  if (rc == ERROR_SUCCESS) {
    // Some implementations leave the emptied key itself behind.
    rc = RegDeleteKeyW(rootKey(root), win::Widen(path).c_str());
  }
  // Not found is success at either step: the key was absent from the start, or the first call had
  // already removed it. Other failures of the first call skip the second and are returned.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(regError(rc));
  return {};
}

}  // namespace norvan::platform::registry
