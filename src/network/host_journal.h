// What this daemon's tunnel sessions changed on the host: the tunnel interface, the routes
// added on it and the engine's configuration socket. Written down as it happens in a small
// file under the data root (replaced atomically on each change and emptied by a clean
// teardown), so that a run that dies without its teardown leaves a note: the next run's
// OpenHostJournal hands it over and RepairHost undoes what it lists before any new session.
//
// One live process keeps the journal: it holds a lock beside it ("<path>.lock") for its life,
// so that no run repairs what a live one holds; a process that finds the lock taken records
// nothing. A file that cannot be read as a journal is reported and replaced.
//
// Threads: any; one mutex guards the record and its file, never held across other calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvan::network {

struct HostChanges {
  std::string interfaceName;
  std::vector<std::string> routes;  // destinations on the interface, as added
  std::string configSocket;

  bool Empty() const { return interfaceName.empty() && routes.empty() && configSocket.empty(); }
  friend bool operator==(const HostChanges&, const HostChanges&) = default;
};

// {"interface":"...","routes":[...],"configSocket":"..."}; decoding refuses anything else
// ("invalid host journal: <reason>").
std::string EncodeHostChanges(const HostChanges& changes);
Result<HostChanges> DecodeHostChanges(std::string_view text);

// Starts recording into `path` (its directory is created) and returns what a run that died
// left there (empty after a clean end or the first run). Opening again, or with an empty
// path, first stops the current recording. Errors: "<path>.lock is locked by another
// process", and file errors; recording stays off then.
Result<HostChanges> OpenHostJournal(const std::string& path);
// Stops recording; the file is left as it is.
void CloseHostJournal();

// Records, while a journal is open (otherwise nothing happens).
void JournalInterface(const std::string& interfaceName);
void JournalRoute(const std::string& destination);
void ForgetJournalRoute(const std::string& destination);
void JournalConfigSocket(const std::string& path);
// Everything recorded was undone by a clean teardown.
void ClearHostJournal();

// Undoes what a dead run left: the interface if it still exists and is a tunnel device (its
// routes go with it), and the configuration socket if no process serves it. Each removal is
// logged at info, each failure at warning; returns the texts of what was removed.
std::vector<std::string> RepairHost(const HostChanges& changes);

}  // namespace norvan::network
