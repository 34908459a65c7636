/*
 * Locates the data directory, creates directories, and reads or replaces whole files through
 * direct system calls. The data path starts with the PROGRAMDATA variable, passes through
 * DataRootFrom, which fills in the default, and ends in NorvanDataDir, which appends one component
 * but creates nothing. Callers make the directory with MakeDirs before writing there, as
 * WriteFileAtomic does not create parents.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/unique_fd.h"

namespace norvan::platform {

namespace fs = std::filesystem;

std::string DataRootFrom(std::string_view programData) {
  return programData.empty() ? std::string("/var/lib") : std::string(programData);
}

std::string DataRoot() {
  const char* v = std::getenv("PROGRAMDATA");
  return DataRootFrom(v != nullptr ? v : "");
}

std::string NorvanDataDir() { return (fs::path(DataRoot()) / "Norvan").string(); }

Status MakeDirs(const std::string& dir) {
  std::string path;
  std::string_view rest = dir;
  // Walk down from the root so the error names the component that failed, as mkdir -p would.
  while (!rest.empty()) {
    // The search skips the first character so that a leading slash stays with its component:
    // "/a/b" is taken as "/a" and then "/b", and path grows from "/a" to "/a/b".
    auto slash = rest.find('/', 1);
    std::string_view part = rest.substr(0, slash);
    path += part;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (path == "/" || path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
      // EEXIST also comes back for a plain file, hence the type check. stat follows links, so a
      // symbolic link to a directory is accepted.
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return std::unexpected(ErrnoError("mkdir " + dir, ENOTDIR));
      }
      continue;
    }
    return std::unexpected(ErrnoError("mkdir " + path, errno));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  // The temporary file shares the target's directory because rename cannot cross file systems.
  fs::path dir = fs::path(target).parent_path();
  std::string tmp = (dir / ("." + fs::path(target).filename().string() + ".tmp-")).string();
  tmp += std::to_string(std::random_device{}() & 0xffffff);
  // O_EXCL makes the open fail if the random name is already taken, rather than write into another
  // writer's file.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(ErrnoError("open " + path, errno));
  // Takes the error as an argument, so errno is read before unlink can change it.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError(std::string(op) + " " + path, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);  // the umask must not widen or narrow it
  // write may accept only part of the data, so the loop drops what was written and goes on with
  // the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Syncing before the rename keeps a system crash from leaving the target name on content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(ErrnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return std::unexpected(ErrnoError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace norvan::platform
