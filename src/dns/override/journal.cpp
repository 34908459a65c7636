/*
 * Stores one override record as a JSON file and checks it member by member when reading it back.
 * Write stamps the record with the current process and replaces the whole file. Read keeps three
 * outcomes apart: a record, no file, and an error for a file that cannot be read or is not a whole
 * record. Nothing is cached, so each call works on the file as it is at that moment.
 */
#include "dns/override/journal.h"

#include <cerrno>
#include <cstdio>

#include "platform/paths.h"
#include "platform/process.h"

namespace norvan::dns::override {

namespace {

constexpr int kVersion = 1;
// A journal is a few kilobytes (a resolv.conf and what replaced it); anything much larger
// was not written by us.
constexpr std::size_t kMaxJournalBytes = 1 << 20;

Error corrupt(const std::string& path, std::string_view why) {
  return Error(fmt::format("corrupt DNS override journal {}: {}", path, why));
}

// Cuts at the last separator of either kind: a/b.json gives a, and a bare b.json gives the current
// directory.
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string Journal::DefaultPath() { return platform::NorvanDataDir() + "/client/dns-override.json"; }

Status Journal::Write(JournalRecord record) const {
  // Whatever pid and startTime the caller put in are overwritten; RepairFromJournal later uses
  // them to tell a live writer from a dead one.
  auto self = platform::CurrentProcess();
  record.pid = self.pid;
  record.startTime = self.startTime;
  nlohmann::json j = {{"version", kVersion},
                      {"configurator", record.configurator},
                      {"interface", record.interfaceName},
                      {"proxy", record.proxy},
                      {"pid", record.pid},
                      {"startTime", record.startTime},
                      {"state", record.state}};
  if (auto st = platform::MakeDirs(parentDir(path_)); !st) return st;
  // Invalid UTF-8 in a file we back up must not make the journal unwritable.
  return platform::WriteFileAtomic(path_, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                                   0600);
}

Result<std::optional<JournalRecord>> Journal::Read() const {
  auto text = platform::ReadFile(path_);
  if (!text) {
    // Only a missing file means no journal; an empty one goes on to the parser and ends as
    // corrupt.
    if (text.error().Is(ErrorKind::NotFound)) return std::optional<JournalRecord>();
    return Fail(text.error());
  }
  if (text->size() > kMaxJournalBytes) return Fail(corrupt(path_, "larger than a journal can be"));
  // The false turns parse exceptions off, so bad text gives a discarded value instead.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(corrupt(path_, "not a JSON object"));
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    // The type is checked first because get would throw on a number, for example.
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = j.find("version");
  // Only the integer 1 passes; 1.0 or a quoted 1 is refused.
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != kVersion) {
    return Fail(corrupt(path_, "unknown version"));
  }
  JournalRecord r;
  auto configurator = textOf("configurator");
  auto interfaceName = textOf("interface");
  auto proxy = textOf("proxy");
  auto state = j.find("state");
  if (!configurator || !interfaceName || !proxy || state == j.end() || !state->is_object()) {
    return Fail(corrupt(path_, "members missing"));
  }
  r.configurator = *configurator;
  r.interfaceName = *interfaceName;
  r.proxy = *proxy;
  r.state = *state;
  // The writer's two numbers are optional: absent or of another type they stay 0, and the record
  // still counts as whole.
  if (auto pid = j.find("pid"); pid != j.end() && pid->is_number_integer()) r.pid = pid->get<int64_t>();
  if (auto st = j.find("startTime"); st != j.end() && st->is_number_unsigned()) r.startTime = st->get<uint64_t>();
  return std::optional<JournalRecord>(std::move(r));
}

Status Journal::Remove() const {
  // A file that is already gone counts as removed, so a restore can be repeated.
  if (std::remove(path_.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path_, errno));
  return {};
}

}  // namespace norvan::dns::override
