// Linux backend of the desktop's System: /etc/machine-id, uname(2), the interface index,
// helper programs through platform/process.h, xdg-open for links, the per-user desktop
// entry and mimeapps.list for the norvan:// scheme, and /proc/locks for the daemon's lock.
#include "desktop/core/system.h"

#include <net/if.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/strings.h"
#include "desktop/core/lock_holders.h"
#include "desktop/core/daemon_starter.h"
#include "desktop/core/url_scheme.h"
#include "platform/paths.h"

namespace norvan::desktop {

const PlatformTexts kPlatformTexts{.osName = "linux", .arch = "amd64", .platform = "linux", .daemonExecutable = "norvan-client"};

namespace {

// The name is copied because getenv needs a terminated string, which a string_view does not
// promise. Unset and empty variables look the same to callers.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// $XDG_<kind>_HOME, else $HOME/<fallback>; empty without either.
std::string xdgDir(std::string_view variable, std::string_view fallback) {
  // A relative value is treated as unset: with XDG_DATA_HOME "data" and HOME "/home/u" the result
  // is "/home/u/.local/share".
  if (auto dir = env(variable); !dir.empty() && dir.front() == '/') return dir;
  auto home = env("HOME");
  if (home.empty()) return {};
  return home + "/" + std::string(fallback);
}

// Writes `path` only when its content differs, so a start that changes nothing touches
// nothing (and does not wake file watchers of the desktop).
Status writeIfChanged(const std::string& path, const std::string& text) {
  // An old file that cannot be read counts as different, so a missing one is created by the write
  // below.
  if (auto old = platform::ReadFile(path); old && *old == text) return {};
  return platform::WriteFileAtomic(path, text, 0644);
}

// Holds no data of its own; each call asks the system afresh, so threads share nothing through it.
class LinuxSystem final : public PlatformSystem {
 public:
  std::string Hostname() override {
    // The zeroed buffer is one byte longer than the size given to gethostname, so the name is
    // terminated even if it was cut.
    char buf[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
    return buf;
  }
  std::string MachineId() override {
    // The D-Bus copy is used when the first file is unreadable or holds only white space.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (auto id = platform::ReadFile(path); id && !TrimSpace(*id).empty()) return std::string(TrimSpace(*id));
    }
    return {};
  }
  std::string KernelVersion() override {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return std::string(TrimSpace(u.version));
  }
  int NetworkInterfaceCount() override {
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return 0;
    int n = 0;
    // The list ends with an entry whose index is 0. Loopback is counted like any other interface.
    for (struct if_nameindex* p = list; p->if_index != 0; ++p) ++n;
    ::if_freenameindex(list);
    return n;
  }
  std::string Getenv(std::string_view name) override { return env(name); }
  bool IsPrivileged() override { return ::geteuid() == 0; }

  std::vector<int> EndpointLockHolders(const std::vector<std::string>& endpoints) override {
    // One snapshot of the table serves all endpoints. If it cannot be read the result is empty,
    // which callers cannot tell from "no holders".
    auto locks = platform::ReadFile("/proc/locks");
    if (!locks) return {};
    std::vector<int> pids;
    for (const auto& endpoint : endpoints) {
      struct stat st{};
      if (::stat((endpoint + ".lock").c_str(), &st) != 0) continue;
      // The table identifies files by device and inode, not by path, hence the stat of the lock
      // file. Duplicates are removed per file only, so a process holding the locks of two
      // endpoints is listed twice.
      for (int pid : LockHolders(*locks, major(st.st_dev), minor(st.st_dev), st.st_ino)) {
        // This process is left out, so a caller never gets its own pid as that of a daemon.
        if (pid != ::getpid()) pids.push_back(pid);
      }
    }
    return pids;
  }

  Status OpenExternal(const std::string& url) override {
    // The argument cannot turn into an option of xdg-open: callers pass only URLs with a
    // scheme, which never start with "-".
    auto pid = platform::StartDetached({"xdg-open", url});
    // Only a failed start is reported; the pid is not kept.
    if (!pid) return Fail(pid.error());
    return {};
  }

  // The desktop entry is written before mimeapps.list refers to it, so a failure in between leaves
  // no default that points to a missing entry. Both directories must be known before anything is
  // written.
  Status RegisterURLScheme(const std::string& executable) override {
    std::string apps = xdgDir("XDG_DATA_HOME", ".local/share");
    std::string config = xdgDir("XDG_CONFIG_HOME", ".config");
    if (apps.empty() || config.empty()) return Fail("no home directory");
    apps += "/applications";
    auto entry = DesktopEntry(executable);
    if (!entry) return Fail(entry.error());
    if (auto st = platform::MakeDirs(apps); !st) return st;
    if (auto st = writeIfChanged(apps + "/" + std::string(kDesktopFileId), *entry); !st) return st;
    if (auto st = platform::MakeDirs(config); !st) return st;
    std::string list = config + "/mimeapps.list";
    auto current = platform::ReadFile(list);
    // Only a missing file may count as empty. Going on after any other read error would replace
    // the user's existing associations with a list holding just this one.
    if (!current && !current.error().Is(ErrorKind::NotFound)) return Fail(current.error());
    std::string updated = SetDefaultApplication(current ? *current : std::string(),
                                                fmt::format("x-scheme-handler/{}", kURLScheme), kDesktopFileId);
    return writeIfChanged(list, updated);
  }

  std::string DaemonLogDir() override {
    std::string state = xdgDir("XDG_STATE_HOME", ".local/state");
    if (state.empty()) return {};
    // Only the path is built, for example "/home/u/.local/state/norvan/logs".
    return state + "/norvan/logs";
  }
};

}  // namespace

void StartDaemon(System& sys, const std::string& executable, const std::string& logPath,
                 [[maybe_unused]] const std::vector<std::string>& endpoints, std::vector<std::string>& diagnostics) {
  StartDaemonLinux(sys, executable, logPath, endpoints, diagnostics);
}

System& RealSystem() {
  // Built on the first call, which the language makes safe from several threads, and shared by all
  // callers afterwards.
  static LinuxSystem system;
  return system;
}

}  // namespace norvan::desktop
