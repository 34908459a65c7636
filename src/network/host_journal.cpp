/*
 * Keeps one process-wide record of host changes in memory and rewrites it whole to a JSON file
 * when its content changes. The recording functions go through change(), which takes the mutex,
 * returns at once while no path is set, and saves only if its callback reports a difference.
 * Opening takes the lock file, reads the old note, then replaces it with an empty one, so the
 * caller has to act on the returned value by passing it to RepairHost.
 */
#include "network/host_journal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "network/interface.h"
#include "platform/file_lock.h"
#include "platform/local_socket.h"
#include "platform/paths.h"

namespace norvan::network {

namespace {

// path and lock are set and cleared together under mu, so a set path means this process holds the
// lock file.
struct Journal {
  std::mutex mu;
  std::string path;  // empty: not recording
  std::optional<platform::FileLock> lock;
  HostChanges changes;
};

Journal& journal() {
  static Journal* j = new Journal();  // used until the process ends, by any thread
  return *j;
}

// Replaces the file through a temporary beside it. Not synced: the note has to survive the
// process, not the machine (after a power loss there is nothing left to repair).
void saveLocked(const Journal& j) {
  std::string tmp = j.path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << EncodeHostChanges(j.changes);
    // Flushing makes buffered write errors show here, so a partly written temporary never replaces
    // the previous journal. Leaving the block closes the stream before the rename.
    if (!out.flush()) {
      logger::Warn("Failed to write host journal {}", tmp);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, j.path, ec);
  if (ec) logger::Warn("Failed to write host journal {}: {}", j.path, ec.message());
}

// fn edits the record in place and returns whether it changed. It runs with the non-recursive
// mutex held, so it must not call another journal function.
template <class F>
void change(F&& fn) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  if (j.path.empty()) return;
  if (fn(j.changes)) saveLocked(j);
}

// A plain interface name, as the system would have accepted it for a device the run made.
bool plausibleInterfaceName(const std::string& name) {
  // The name was read back from a file, so it is checked before DeleteTunnelInterface gets it:
  // "tun0" passes, "../x" does not, and empty means none was recorded.
  return !name.empty() && name.size() < 256 && name.find_first_of("/\\\n") == std::string::npos;
}

}  // namespace

std::string EncodeHostChanges(const HostChanges& c) {
  nlohmann::ordered_json j;
  j["interface"] = c.interfaceName;
  j["routes"] = c.routes;
  j["configSocket"] = c.configSocket;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw in the middle
  // of a save.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<HostChanges> DecodeHostChanges(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // fails the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("invalid host journal: not a JSON object");
  HostChanges c;
  auto text_of = [&](const char* key, std::string* out) -> Status {
    auto it = j.find(key);
    // A missing key leaves its field empty, so "{}" decodes to an empty record; only a wrong type
    // is an error.
    if (it == j.end()) return {};
    if (!it->is_string()) return Failf("invalid host journal: {} is not a string", key);
    *out = it->get<std::string>();
    return {};
  };
  if (auto st = text_of("interface", &c.interfaceName); !st) return std::unexpected(st.error());
  if (auto st = text_of("configSocket", &c.configSocket); !st) return std::unexpected(st.error());
  if (auto it = j.find("routes"); it != j.end()) {
    if (!it->is_array()) return Fail("invalid host journal: routes is not a list");
    for (const auto& r : *it) {
      if (!r.is_string()) return Fail("invalid host journal: a route is not a string");
      c.routes.push_back(r.get<std::string>());
    }
  }
  return c;
}

Result<HostChanges> OpenHostJournal(const std::string& path) {
  // Must come before the guard below, because it locks the same mutex. It also leaves recording
  // off on each early return.
  CloseHostJournal();
  if (path.empty()) return HostChanges{};
  auto dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = platform::MakeDirs(dir); !st) return std::unexpected(st.error());
  }
  // Taken before the file is read, so that a journal still in use by another process is not
  // mistaken for a leftover.
  auto lock = platform::FileLock::TryLock(path + ".lock");
  if (!lock) return std::unexpected(lock.error());

  HostChanges left;
  // A failed read counts as nothing left over, as on a first run without a file.
  if (auto text = platform::ReadFile(path); text) {
    if (auto decoded = DecodeHostChanges(*text); decoded) {
      left = std::move(*decoded);
    } else {
      logger::Warn("Ignoring host journal {}: {}", path, decoded.error());
    }
  }
  Journal& j = journal();
  std::lock_guard guard(j.mu);
  j.lock = std::move(*lock);
  j.path = path;
  j.changes = {};
  saveLocked(j);
  return left;
}

// Whatever was recorded and not cleared stays in the file, and the next open returns it.
void CloseHostJournal() {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  j.path.clear();
  j.changes = {};
  j.lock.reset();
}

void JournalInterface(const std::string& interfaceName) {
  // exchange returns the old name, so recording "tun0" twice writes the file once.
  change([&](HostChanges& c) { return std::exchange(c.interfaceName, interfaceName) != interfaceName; });
}

void JournalRoute(const std::string& destination) {
  change([&](HostChanges& c) {
    // Each destination is listed once however often it is added, so a single ForgetJournalRoute
    // drops it.
    if (std::find(c.routes.begin(), c.routes.end(), destination) != c.routes.end()) return false;
    c.routes.push_back(destination);
    return true;
  });
}

void ForgetJournalRoute(const std::string& destination) {
  change([&](HostChanges& c) { return std::erase(c.routes, destination) > 0; });
}

void JournalConfigSocket(const std::string& path) {
  change([&](HostChanges& c) { return std::exchange(c.configSocket, path) != path; });
}

void ClearHostJournal() {
  change([](HostChanges& c) { return !std::exchange(c, HostChanges{}).Empty(); });
}

std::vector<std::string> RepairHost(const HostChanges& changes) {
  std::vector<std::string> removed;
  if (plausibleInterfaceName(changes.interfaceName)) {
    // Three outcomes: an error is logged, false means nothing was removed and stays silent, true
    // is reported.
    auto deleted = DeleteTunnelInterface(changes.interfaceName);
    if (!deleted) {
      logger::Warn("Could not remove interface {} left by the previous run: {}", changes.interfaceName, deleted.error());
    } else if (*deleted) {
      std::string what = fmt::format("interface {} with its routes", changes.interfaceName);
      if (!changes.routes.empty()) what += fmt::format(" ({})", fmt::join(changes.routes, ", "));
      logger::Info("Removed {} left by the previous run", what);
      removed.push_back(std::move(what));
    }
  }
  if (!changes.configSocket.empty() && platform::RemoveStaleLocalSocket(changes.configSocket)) {
    std::string what = fmt::format("configuration socket {}", changes.configSocket);
    logger::Info("Removed {} left by the previous run", what);
    removed.push_back(std::move(what));
  }
  return removed;
}

}  // namespace norvan::network
