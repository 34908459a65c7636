/*
 * Puts DNS servers at the front of a resolv.conf and later takes them out again. SetDNS takes a
 * Snapshot of the path, journals it with the exact text about to be written, and only then
 * replaces the file. RestoreDNS hands that record to Repair, which compares the file as it stands
 * with the journalled text and puts the original back on a match. StripOverride has no record and
 * goes by the marker lines, so what OverriddenResolvConf builds and what WithoutOverride looks for
 * must stay in step.
 */
#include "dns/override/resolv_conf_configurator_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "dns/sysresolver.h"
#include "logger/logger.h"

namespace norvan::dns::override {

namespace {

// No newline here, because the interface name follows on the same line. Files already on disk are
// recognised by these two texts, so changing either one leaves earlier blocks unrecognised.
constexpr std::string_view kBegin = "# norvan-client DNS override";
constexpr std::string_view kEnd = "# end of norvan-client DNS override\n";

// What was at the path: nothing, a file (content and mode) or a symbolic link.
struct Snapshot {
  // Stored in the journal as it stands; fromJson rejects any other word. The default makes an
  // untouched Snapshot mean "nothing at the path".
  std::string type = "absent";  // "absent", "file", "symlink"
  std::string content;          // a link's target's content, when it can be read
  unsigned mode = 0644;
  std::string target;

  bool operator==(const Snapshot&) const = default;
};

// Follows symbolic links, which snapshot relies on to get a link's target's content. The limit is
// tested after each chunk: exactly 1048576 bytes still pass, one more fails.
Result<std::string> readAll(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) return Failf("read {}: larger than a resolver file can be", path);
  }
}

Result<Snapshot> snapshot(const std::string& path) {
  struct stat st{};
  Snapshot s;
  // lstat describes a link itself; stat would report its target, and the restore could not
  // recreate the link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return Fail(ErrnoError("lstat " + path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    s.type = "symlink";
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return Fail(ErrnoError("readlink " + path, errno));
    // readlink writes no terminating zero, so the length has to come from n.
    s.target.assign(target, static_cast<std::size_t>(n));
    if (auto text = readAll(path)) s.content = std::move(*text);  // a dangling link reads as empty
    return s;
  }
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", path);
  s.type = "file";
  // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  auto text = readAll(path);
  // Unlike a link's target, an unreadable regular file is an error: an override built without its
  // content could not give it back.
  if (!text) return Fail(text.error());
  s.content = std::move(*text);
  return s;
}

nlohmann::json toJson(const Snapshot& s) {
  // The content goes in as Base64 because a file may hold bytes that are not valid UTF-8, which a
  // JSON string cannot carry.
  return {{"type", s.type}, {"content", Base64Encode(s.content)}, {"mode", s.mode}, {"target", s.target}};
}

Result<Snapshot> fromJson(const nlohmann::json& j) {
  auto bad = [] { return Fail("the journal's resolv.conf record is malformed"); };
  if (!j.is_object()) return bad();
  Snapshot s;
  auto type = j.find("type"), content = j.find("content"), mode = j.find("mode"), target = j.find("target");
  // All four fields are required whatever the type, as toJson writes them all. A negative mode
  // fails the unsigned test.
  if (type == j.end() || !type->is_string() || content == j.end() || !content->is_string() || mode == j.end() ||
      !mode->is_number_unsigned() || target == j.end() || !target->is_string()) {
    return bad();
  }
  s.type = type->get<std::string>();
  if (s.type != "absent" && s.type != "file" && s.type != "symlink") return bad();
  auto bytes = Base64Decode(content->get<std::string>());
  if (!bytes) return bad();
  s.content.assign(bytes->begin(), bytes->end());
  s.mode = mode->get<unsigned>() & 07777;
  s.target = target->get<std::string>();
  if (s.type == "symlink" && s.target.empty()) return bad();
  return s;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than asked, so the view shrinks by what was taken until nothing is
  // left; a signal before any byte was written just repeats the call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before the caller renames, so that a crash cannot leave the final name pointing at data
  // that never reached the disk.
  if (::fsync(fd) != 0) return Fail(ErrnoError("sync " + path, errno));
  return {};
}

// A sibling of the target, since rename works only within one filesystem. Process 1234 gets
// "/etc/resolv.conf.norvan-1234"; the callers unlink a leftover of that name first.
std::string tempPath(const std::string& path) { return fmt::format("{}.norvan-{}", path, ::getpid()); }

// A path that is a mount point cannot be renamed over; it is rewritten in place.
bool mountPointError(int err) { return err == EBUSY || err == EXDEV; }

Status rewriteInPlace(const std::string& path, std::string_view content) {
  // Without O_CREAT the file must already exist, and it keeps its own mode, as replaceWithFile's
  // mode is not passed on.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  return writeAll(fd.get(), content, path);
}

// Replaces whatever is at `path` (a file or a link) by a file with `content` and `mode`.
Status replaceWithFile(const std::string& path, std::string_view content, unsigned mode) {
  std::string tmp = tempPath(path);
  ::unlink(tmp.c_str());
  {
    // O_EXCL makes the open fail if the name has reappeared since the unlink, rather than write
    // into a file somebody else made.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return Fail(ErrnoError("open " + tmp, errno));
    (void)::fchmod(fd.get(), mode);  // the umask must not narrow it
    if (auto st = writeAll(fd.get(), content, tmp); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // Saved at once, because the unlink below may overwrite errno, and both the fallback and the
  // message depend on it.
  int err = errno;
  ::unlink(tmp.c_str());
  if (mountPointError(err)) return rewriteInPlace(path, content);
  return Fail(ErrnoError("rename " + path, err));
}

Status replaceWithSymlink(const std::string& path, const std::string& target) {
  // symlink refuses an existing name, so the link is made under the temporary name and then
  // renamed over the file, which leaves no moment without a resolv.conf.
  std::string tmp = tempPath(path);
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Fail(ErrnoError("symlink " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + path, err));
  }
  return {};
}

Status putBack(const std::string& path, const Snapshot& original) {
  if (original.type == "file") return replaceWithFile(path, original.content, original.mode);
  if (original.type == "symlink") return replaceWithSymlink(path, original.target);
  // What remains is "absent": the file is removed, and one already gone counts as success. A mount
  // point cannot be unlinked, so it is emptied instead.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    if (mountPointError(err)) return rewriteInPlace(path, "");
    return Fail(ErrnoError("remove " + path, err));
  }
  return {};
}

std::string printable(std::string_view s) {
  std::string out;
  // A newline in the interface name would end the comment line and let the rest be read as a
  // resolv.conf directive, or as our end marker.
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

}  // namespace

std::string OverriddenResolvConf(std::string_view original, const std::vector<IPAddr>& servers,
                                 std::string_view interfaceName) {
  std::string out = fmt::format("{} for {}: the servers below come first; the original file follows unchanged "
                                "and returns when the tunnel disconnects\n",
                                kBegin, printable(interfaceName));
  // Order matters: glibc tries nameserver lines from the top and uses no more than three, so each
  // one added here can push one of the original's out of use.
  for (const auto& ip : servers) out += fmt::format("nameserver {}\n", ip.ToString());
  out += kEnd;
  out += original;
  return out;
}

std::optional<std::string> WithoutOverride(std::string_view text) {
  if (!text.starts_with(kBegin)) return std::nullopt;
  // The newline in front ties the marker to the start of a line. With one server and the original
  // "search lan\n", the match is the newline closing the nameserver line; adding 1 steps over it,
  // kEnd.size() over the marker and its own newline, and "search lan\n" is left. A block without
  // its end marker gives nullopt, as its extent is unknown.
  auto end = text.find(std::string("\n") + std::string(kEnd));
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(end + 1 + kEnd.size()));
}

Status ResolvConfConfigurator::CleanupUncleanShutdown() {
  auto repaired = RepairFromJournal(journal_);
  if (!repaired) return Fail(repaired.error());
  return {};
}

Result<std::vector<IPAddr>> ResolvConfConfigurator::GetCurrentDNS() {
  auto text = readAll(path_);
  if (!text) {
    // No file means no servers, not a failure. While the override is in place the list starts with
    // our own servers.
    if (text.error().Is(ErrorKind::NotFound)) return std::vector<IPAddr>{};
    return Fail(text.error());
  }
  return ResolvConfNameservers(*text);
}

Result<std::vector<IPAddr>> ResolvConfConfigurator::SetDNS(const std::vector<IPAddr>& servers) {
  if (servers.empty()) return Fail("no DNS servers provided");
  auto original = snapshot(path_);
  if (!original) return Wrapf(original.error(), "get current DNS");
  // A file still carrying a block of ours (from a run whose journal was lost) is backed up
  // without it, so the restore gives the user's file back.
  if (auto stripped = WithoutOverride(original->content); stripped && original->type == "file") {
    original->content = std::move(*stripped);
  }
  // For a link this is its target's content, so the new regular file still carries the servers the
  // link led to.
  std::string written = OverriddenResolvConf(original->content, servers, interfaceName_);

  JournalRecord record{.configurator = kResolvConfName,
                       .interfaceName = interfaceName_,
                       .proxy = servers.front().ToString(),
                       .state = {{"path", path_}, {"original", toJson(*original)}, {"written", Base64Encode(written)}}};
  // Journalled before the file changes: after a crash between the two steps, Repair finds the
  // original still there and has nothing to undo.
  if (auto st = journal_.Write(record); !st) return Wrapf(st.error(), "write DNS override journal");
  // A link or a missing file has no mode of its own to keep; 0644 lets every user's resolver read
  // the result.
  unsigned mode = original->type == "file" ? original->mode : 0644;
  if (auto st = replaceWithFile(path_, written, mode); !st) {
    (void)journal_.Remove();
    return Wrapf(st.error(), "set DNS servers");
  }
  // Set only once the file is replaced, so RestoreDNS refuses to run when no SetDNS has succeeded.
  record_ = std::move(record);
  return ResolvConfNameservers(original->content);
}

Status ResolvConfConfigurator::RestoreDNS() {
  if (!record_) return Fail("no original state to restore");
  if (auto st = Repair(*record_); !st) return st;
  // Reached also when Repair left a changed file alone, since that returns success; the journal
  // goes in that case too.
  return journal_.Remove();
}

Status ResolvConfConfigurator::Repair(const JournalRecord& record) {
  const auto& state = record.state;
  auto path = state.find("path");
  auto written = state.find("written");
  if (path == state.end() || !path->is_string() || written == state.end() || !written->is_string()) {
    return Fail("the journal's resolv.conf record is malformed");
  }
  std::string file = path->get<std::string>();
  if (file.empty() || file[0] != '/') return Fail("the journal's resolv.conf record is malformed");
  // A missing "original" becomes a JSON null, which fromJson rejects as not an object.
  auto original = fromJson(state.value("original", nlohmann::json()));
  if (!original) return Fail(original.error());
  auto ours = Base64Decode(written->get<std::string>());
  if (!ours) return Fail("the journal's resolv.conf record is malformed");

  auto current = snapshot(file);
  if (!current) return Fail(current.error());
  // The whole content must match what we wrote; a single edited byte makes the file someone
  // else's. The mode is not compared.
  if (current->type == "file" && current->content == std::string(ours->begin(), ours->end())) {
    if (auto st = putBack(file, *original); !st) return st;
    logger::Info("DNS override: restored {} as it was before the override", file);
    return {};
  }
  // The second half leaves the mode out, so a file with the original bytes but other permissions
  // counts as restored.
  if (*current == *original || (current->type == original->type && current->content == original->content &&
                                 current->target == original->target)) {
    logger::Debug("DNS override: {} is already as it was before the override", file);
    return {};
  }
  logger::Warn("DNS override: {} was changed by someone else since the override was set; leaving it as it is", file);
  return {};
}

Status ResolvConfConfigurator::StripOverride(const std::string& path) {
  auto current = snapshot(path);
  if (!current) return Fail(current.error());
  // SetDNS leaves a regular file behind, so a link at the path is not its work.
  if (current->type != "file") return {};
  auto original = WithoutOverride(current->content);
  if (!original) return {};
  // With no journal to tell what was there, an original that was absent comes back as an empty
  // file and a link as a regular one.
  if (auto st = replaceWithFile(path, *original, current->mode); !st) return st;
  logger::Info("DNS override: removed the proxy from {}", path);
  return {};
}

}  // namespace norvan::dns::override
