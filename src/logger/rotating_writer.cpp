/*
 * Appends to a log file up to a size limit, moves the full file aside under a timestamped name,
 * and prunes and gzips these backups on a background thread. Write, OpenNow and Rotate work under
 * mu_, which covers fd_ and size_; rotateLocked opens the new file and then raises millRequested_.
 * The mill thread sees that counter differ from millDone_, runs mill, and sets millDone_ to the
 * count it read beforehand, which WaitIdle waits for. mill handles only backups, not the current
 * file, so it runs without mu_.
 */
#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/os.h"

namespace norvan::logger {

namespace fs = std::filesystem;

namespace {

struct NameParts {
  std::string dir, stem, ext;
};

NameParts splitName(const std::string& path) {
  fs::path p(path);
  return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

// True when `middle` is exactly "YYYY-MM-DDTHH-MM-SS.mmm".
bool isTimestamp(std::string_view middle) {
  // A 'd' stands for any digit and every other character for itself; the values are not checked,
  // so month 13 passes.
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (middle.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = middle[i] >= '0' && middle[i] <= '9';
    if (kShape[i] == 'd' ? !digit : middle[i] != kShape[i]) return false;
  }
  return true;
}

// A regular file itself, not a link to one.
bool isPlainFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

struct Backup {
  fs::path path;
  std::string key;  // the timestamp: a file and its .gz count as one backup
  bool compressed;
  fs::file_time_type mtime;
};

std::vector<Backup> listBackups(const NameParts& n) {
  std::vector<Backup> out;
  std::error_code ec;
  std::string prefix = n.stem + "-";
  for (const auto& entry : fs::directory_iterator(n.dir.empty() ? "." : n.dir, ec)) {
    if (!isPlainFile(entry.path())) continue;
    std::string name = entry.path().filename().string();
    bool gz = name.ends_with(n.ext + ".gz");
    std::string_view rest = name;
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    std::string_view suffix = gz ? std::string_view(".gz") : std::string_view();
    // For app.log, "app-2024-03-09T07-05-01.123.log.gz" loses "app-" and ".log.gz", which leaves
    // the timestamp. Names that leave anything else are skipped, so mill does not delete them.
    std::string full = n.ext + std::string(suffix);
    if (!rest.ends_with(full)) continue;
    rest.remove_suffix(full.size());
    if (!isTimestamp(rest)) continue;
    auto mtime = entry.last_write_time(ec);
    if (ec) continue;
    out.push_back({entry.path(), std::string(rest), gz, mtime});
  }
  // Newest first, because mill keeps entries from the front until the limit is reached. The keys
  // have a fixed width, so comparing them as text orders them by the time they spell.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.key > b.key;
  });
  return out;
}

// Writes `src` gzipped to `dst` (through a temporary file), gives it the source's times
// and removes the source. The mill thread reports failures on standard error: the logger may
// be writing to this very file and must not be re-entered.
bool compressFile(const fs::path& src, const fs::path& dst) {
  struct stat st{};
  if (!isPlainFile(src) || ::stat(src.string().c_str(), &st) != 0) return false;
  UniqueFd in(::open(src.string().c_str(), O_RDONLY | kOpenPrivate | kOpenNoFollow));
  if (!in) return false;
  fs::path tmp = dst.string() + ".tmp";
  UniqueFd outFd(::open(tmp.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenPrivate | kOpenNoFollow, st.st_mode & 0777));
  if (!outFd) return false;
  gzFile gz = gzdopen(outFd.release(), "wb");
  if (gz == nullptr) return false;
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzwrite buffers, so a full disk may show only when gzclose writes the rest. The source is
  // removed only if this succeeds too.
  if (gzclose(gz) != Z_OK) ok = false;
  in.reset();  // Windows deletes no file that is still open
  // The times are set before the rename because mill sorts and ages backups by mtime; with a fresh
  // time an old backup would count as the newest.
  if (ok) ok = CopyFileTimes(src.string(), tmp.string());
  // The final name appears only for a complete file. If the process stops before the unlink, both
  // files remain and share one key.
  if (ok) ok = ::rename(tmp.string().c_str(), dst.string().c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.string().c_str());
    return false;
  }
  ::unlink(src.string().c_str());
  return true;
}

}  // namespace

std::string BackupName(const std::string& path, WallTime t) {
  NameParts n = splitName(path);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = WallClock::to_time_t(secs);
  std::tm tm = LocalTime(tt).tm;
  // Must match the shape isTimestamp accepts, or mill would not find the backup. For app.log it
  // gives "app-2024-03-09T07-05-01.123.log".
  std::string name = fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", n.stem, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, n.ext);
  return (fs::path(n.dir) / name).string();
}

std::shared_ptr<RotatingFileWriter> RotatingFileWriter::Open(RotationOptions options) {
  return std::shared_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(options)));
}

RotatingFileWriter::RotatingFileWriter(RotationOptions options) : options_(std::move(options)) {
  millThread_ = std::jthread([this](std::stop_token st) { millLoop(st); });
}

RotatingFileWriter::~RotatingFileWriter() { Close(); }

Status RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (static_cast<int64_t>(data.size()) > options_.maxBytes) {
    return Failf("write length {} exceeds maximum file size {}", data.size(), options_.maxBytes);
  }
  // There is no descriptor before the first open, after Close or after a failed rotation; the next
  // Write then tries to open one.
  if (!fd_) {
    if (auto st = openExistingOrNewLocked(data.size()); !st) return st;
  } else if (size_ + static_cast<int64_t>(data.size()) > options_.maxBytes) {
    // With maxBytes 1000 and size_ 900, a 100-byte write still fits and a 101-byte one rotates
    // first, so a record is not split between files.
    if (auto st = rotateLocked(); !st) return st;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + options_.path, errno));
    }
    // write may take only part of the data; counting each part keeps size_ right even if a later
    // one fails.
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status RotatingFileWriter::OpenNow() {
  std::lock_guard lock(mu_);
  if (fd_) return {};
  return openExistingOrNewLocked(0);
}

Status RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

Status RotatingFileWriter::openExistingOrNewLocked(std::size_t writeLen) {
  struct stat st{};
  if (!isPlainFile(options_.path) || ::stat(options_.path.c_str(), &st) != 0) return openNewLocked();
  // Here reaching the limit is enough: 900 bytes on disk and a 100-byte write with maxBytes 1000
  // start a new file.
  if (st.st_size + static_cast<int64_t>(writeLen) >= options_.maxBytes) return rotateLocked();
  UniqueFd fd(::open(options_.path.c_str(), O_WRONLY | O_APPEND | kOpenPrivate | kOpenNoFollow));
  if (!fd) return openNewLocked();  // unreadable leftovers are replaced rather than fatal
  fd_ = std::move(fd);
  size_ = st.st_size;
  if (options_.onOpen) options_.onOpen(fd_.get());
  return {};
}

Status RotatingFileWriter::openNewLocked() {
  std::error_code ec;
  fs::path dir = fs::path(options_.path).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return Failf("can't make directories for new logfile: {}", ec.message());
  mode_t mode = static_cast<mode_t>(options_.fileMode);
  struct stat st{};
  auto type = fs::symlink_status(options_.path, ec).type();
  if (type != fs::file_type::not_found && type != fs::file_type::regular && type != fs::file_type::none) {
    // A link or other oddity in the log file's place is no backup worth keeping.
    if (!fs::remove(options_.path, ec)) return Failf("can't remove non-file at log path: {}", ec.message());
  } else if (type == fs::file_type::regular && ::stat(options_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;  // a backup keeps its place; the new file keeps its mode
    std::string backup = BackupName(options_.path, WallClock::now());
    // rename would replace an existing backup, so when the name is taken, later milliseconds are
    // tried.
    for (int i = 0; fs::exists(backup, ec) && i < 1000; ++i) {
      backup = BackupName(options_.path, WallClock::now() + std::chrono::milliseconds(i + 1));
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return Failf("can't rename log file: {}", ErrnoError("", errno));
    }
  }
  UniqueFd fd(::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | kOpenPrivate | kOpenNoFollow, mode));
  if (!fd) return Failf("can't open new logfile: {}", ErrnoError("", errno));
  fd_ = std::move(fd);
  size_ = 0;
  if (options_.onOpen) options_.onOpen(fd_.get());
  return {};
}

Status RotatingFileWriter::rotateLocked() {
  // Closed first, so that if openNewLocked fails, the next Write tries to open again instead of
  // appending to the renamed backup.
  fd_.reset();
  auto st = openNewLocked();
  // Requested even after a failure, since the rename may already have made a backup.
  requestMill();
  return st;
}

void RotatingFileWriter::Close() {
  {
    std::lock_guard lock(mu_);
    fd_.reset();
  }
  // Outside mu_, so writers are not held up while backups are compressed. Close is not final: a
  // later Write opens the file again.
  WaitIdle();
}

// Only the mill thread advances millDone_, so calling this from that thread with a request pending
// would wait forever.
void RotatingFileWriter::WaitIdle() {
  std::unique_lock lock(millMu_);
  millCv_.wait(lock, [&] { return millDone_ == millRequested_; });
}

void RotatingFileWriter::requestMill() {
  {
    std::lock_guard lock(millMu_);
    ++millRequested_;
  }
  // millCv_ serves both the mill thread and WaitIdle, so notify_one could wake the wrong waiter.
  millCv_.notify_all();
}

void RotatingFileWriter::millLoop(std::stop_token st) {
  std::stop_callback wake(st, [this] { millCv_.notify_all(); });
  while (true) {
    uint64_t target;
    {
      std::unique_lock lock(millMu_);
      millCv_.wait(lock, [&] { return millDone_ != millRequested_ || st.stop_requested(); });
      if (millDone_ == millRequested_) return;  // stop requested, nothing pending
      // One run covers all requests so far: with 3 requested and 1 done, target is 3. A fourth
      // arriving during mill leaves the counters unequal, so the loop runs again.
      target = millRequested_;
    }
    mill();
    {
      std::lock_guard lock(millMu_);
      millDone_ = target;
    }
    millCv_.notify_all();
  }
}

void RotatingFileWriter::mill() {
  NameParts n = splitName(options_.path);
  auto backups = listBackups(n);
  std::vector<Backup> keep;
  std::vector<std::string> keysKept;
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * options_.maxAgeDays;
  std::error_code ec;
  for (auto& b : backups) {
    bool known = std::find(keysKept.begin(), keysKept.end(), b.key) != keysKept.end();
    // With maxBackups 2 and keys C, B, A from newest to oldest, C and B are kept and A is removed;
    // a .gz of C adds no key. A limit of 0 is off.
    bool tooMany = !known && options_.maxBackups > 0 &&
                   keysKept.size() >= static_cast<std::size_t>(options_.maxBackups);
    bool tooOld = options_.maxAgeDays > 0 && b.mtime < cutoff;
    if (tooMany || tooOld) {
      fs::remove(b.path, ec);
      continue;
    }
    if (!known) keysKept.push_back(b.key);
    keep.push_back(b);
  }
  if (!options_.compress) return;
  for (auto& b : keep) {
    if (b.compressed) continue;
    fs::path gz = b.path.string() + ".gz";
    // On failure the source stays in place, so the next mill can try again.
    if (!compressFile(b.path, gz)) {
      std::fprintf(stderr, "failed to compress log file %s\n", b.path.string().c_str());
    }
  }
}

}  // namespace norvan::logger
