// The Windows registry, for the DNS parts (reading adapters' DNS servers, writing the tunnel
// interface's NameServer) and the desktop's per-user settings: an owned key opened under
// HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, with text values and subkey names. Names and
// values are UTF-8 here and UTF-16 in the registry.
//
// Errors carry the system's text only (e.g. "the system cannot find the file specified",
// kind NotFound for a missing key or value), so callers add their own context. A Key is
// used by one thread at a time. Backend: registry_windows.cpp (Windows builds only).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvan::platform::registry {

enum class Root { LocalMachine, CurrentUser };

enum class Access {
  Read,       // query values, enumerate subkeys
  Write,      // set and delete values
  ReadWrite,  // both
};

class Key {
 public:
  // Opens an existing key; `path` is relative to the root, with backslashes.
  static Result<Key> Open(Root root, std::string_view path, Access access);
  // Opens the key, creating it (and missing parents) first when it does not exist.
  static Result<Key> Create(Root root, std::string_view path, Access access);

  Key() = default;
  Key(Key&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Key& operator=(Key&& o) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // A REG_SZ or REG_EXPAND_SZ value (not expanded), without its terminating null.
  Result<std::string> GetString(std::string_view name) const;
  // A REG_MULTI_SZ value as its list of texts (a REG_SZ value gives a list of one).
  Result<std::vector<std::string>> GetStrings(std::string_view name) const;
  Status SetString(std::string_view name, std::string_view value);
  Status DeleteValue(std::string_view name);
  // The names of the direct subkeys, in the order the registry lists them.
  Result<std::vector<std::string>> SubKeyNames() const;
  // Closes the key now; the error is the one the system gave for the close.
  Status Close();
  bool IsOpen() const { return h_ != nullptr; }

 private:
  explicit Key(void* h) : h_(h) {}
  void* h_ = nullptr;  // HKEY
};

// Deletes a key with all its subkeys and values; a key that does not exist is no error.
Status DeleteTree(Root root, std::string_view path);

}  // namespace norvan::platform::registry
