// The operating system as the desktop core uses it: device facts, helper programs, sleeping,
// the system's browser and the registration of the norvan:// scheme. One implementation per
// platform (system_linux.cpp, system_windows.cpp) on the shared PlatformSystem (system.cpp); tests put a fake here to script helper
// programs and to run the daemon-start procedures without sleeping.
//
// Threads: every method may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/process.h"

namespace norvan::desktop {

// The platform texts the desktop reports to the daemon and the control server.
struct PlatformTexts {
  std::string_view osName;    // "linux" / "windows"
  std::string_view arch;      // "amd64"
  std::string_view platform;  // "linux" / "win32"
  std::string_view daemonExecutable;  // "norvan-client" / "norvan-client.exe"
};
// This build's texts.
extern const PlatformTexts kPlatformTexts;

class System {
 public:
  virtual ~System() = default;

  virtual std::string Hostname() = 0;
  // The machine's stable identifier (/etc/machine-id; the registry's MachineGuid), empty when
  // it cannot be read.
  virtual std::string MachineId() = 0;
  // What `uname -v` prints, trimmed; empty when there is no such thing.
  virtual std::string KernelVersion() = 0;
  // The number of network interfaces; 0 when they cannot be listed.
  virtual int NetworkInterfaceCount() = 0;
  // An environment variable, empty when unset.
  virtual std::string Getenv(std::string_view name) = 0;
  virtual Result<std::string> ExecutablePath() = 0;

  virtual Result<platform::ProcessResult> Run(const std::vector<std::string>& argv) = 0;
  virtual Result<int> StartDetached(const std::vector<std::string>& argv) = 0;
  virtual std::string LookPath(std::string_view name) = 0;
  virtual MonoTime Now() = 0;
  virtual void Sleep(Duration d) = 0;
  // Whether this process may start and stop the daemon's service itself (root).
  virtual bool IsPrivileged() = 0;
  // The processes that hold the instance lock of a daemon serving one of `endpoints`
  // ("<endpoint>.lock"): a daemon that owns the endpoint whether or not it answers.
  virtual std::vector<int> EndpointLockHolders(const std::vector<std::string>& endpoints) = 0;

  // Hands `url` to the desktop's default handler for its scheme.
  virtual Status OpenExternal(const std::string& url) = 0;
  // Makes norvan:// links open `executable` for this user; failures are the caller's to ignore.
  virtual Status RegisterURLScheme(const std::string& executable) = 0;
  // The directory for the log of a daemon this user starts (created by the caller), or empty
  // text when the user has no such directory.
  virtual std::string DaemonLogDir() = 0;
};

// What the real systems of both platforms share: helper programs, the executable's path and
// time come from the platform layer. Each backend adds only its operating system's reads.
class PlatformSystem : public System {
 public:
  Result<std::string> ExecutablePath() override;
  Result<platform::ProcessResult> Run(const std::vector<std::string>& argv) override;
  Result<int> StartDetached(const std::vector<std::string>& argv) override;
  std::string LookPath(std::string_view name) override;
  MonoTime Now() override;
  void Sleep(Duration d) override;
};

// The real system of this platform.
System& RealSystem();

}  // namespace norvan::desktop
