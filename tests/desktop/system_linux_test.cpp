// The Linux backends against the real system: the per-user registration of norvan://, the
// lock holder of an endpoint, and the stream to a daemon that accepts but never answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/core/local_http.h"
#include "desktop/core/local_stream.h"
#include "desktop/core/system.h"
#include "platform/local_socket.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace norvan::desktop {
namespace {

using namespace std::chrono_literals;
using norvan::testing::ReadFile;
using norvan::testing::ScopedEnv;
using norvan::testing::TempDir;

// Both XDG variables point into the temporary directory, so the entry and the handler list land
// there and not in the user's own desktop settings. The mimeapps.list written beforehand already
// holds another default, which has to survive the registration.
TEST(SystemLinuxTest, RegistersTheSchemeForThisUser) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir / "data");
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  std::filesystem::create_directories(dir.path() / "config");
  norvan::testing::WriteFile(dir.path() / "config" / "mimeapps.list", "[Default Applications]\ntext/html=b.desktop\n");

  ASSERT_TRUE(RealSystem().RegisterURLScheme("/opt/norvan/norvan-desktop"));
  std::string entry = ReadFile(dir.path() / "data" / "applications" / "norvan-desktop.desktop");
  // The quotes keep a program path with spaces in one piece, and %u is the desktop entry field
  // that the launcher replaces with the opened URL.
  EXPECT_NE(entry.find("Exec=\"/opt/norvan/norvan-desktop\" %u\n"), std::string::npos) << entry;
  EXPECT_EQ(ReadFile(dir.path() / "config" / "mimeapps.list"),
            "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/norvan=norvan-desktop.desktop\n");

  // A second start finds everything in place and writes nothing.
  auto before = std::filesystem::last_write_time(dir.path() / "config" / "mimeapps.list");
  ASSERT_TRUE(RealSystem().RegisterURLScheme("/opt/norvan/norvan-desktop"));
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "config" / "mimeapps.list"), before);
}

TEST(SystemLinuxTest, FindsTheProcessHoldingAnEndpointsLock) {
  TempDir dir;
  std::string endpoint = dir / "d.sock";
  // No lock file exists yet, which has to give an empty list.
  EXPECT_TRUE(RealSystem().EndpointLockHolders({endpoint}).empty());
  int read[2];
  // The pipe orders the two processes: the child writes its byte only after flock has returned, so
  // the parent's read cannot finish before the lock is held.
  ASSERT_EQ(::pipe(read), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The lock is taken on the endpoint's path plus ".lock", not on the socket path. The child
    // then pauses, because the kernel drops the lock when its descriptor goes away.
    int fd = ::open((endpoint + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)::write(read[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(read[0], &c, 1), 1);
  // Nobody holds a lock for other.sock, so it adds nothing and the child's pid stands alone.
  EXPECT_EQ(RealSystem().EndpointLockHolders({dir / "other.sock", endpoint}), std::vector<int>{child});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(read[0]);
  ::close(read[1]);
}

TEST(SystemLinuxTest, DeviceFactsAndLogDirectory) {
  System& sys = RealSystem();
  EXPECT_FALSE(sys.Hostname().empty());
  EXPECT_GT(sys.NetworkInterfaceCount(), 0);
  ScopedEnv state("XDG_STATE_HOME", "/home/u/.state");
  EXPECT_EQ(sys.DaemonLogDir(), "/home/u/.state/norvan/logs");
}

TEST(LocalStreamTest, ADaemonThatAcceptsButNeverAnswersTimesOut) {
  TempDir dir;
  std::string path = dir / "mute.sock";
  // The test never takes a connection from this listener. The kernel still completes the connect
  // from the backlog, so only the 300 ms deadline can end the exchange.
  auto listener = platform::LocalSocketListener::Listen(path);
  ASSERT_TRUE(listener);
  auto start = MonoClock::now();
  auto r = LocalExchange(path, "GET", "/status", std::nullopt, MonoClock::now() + 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Timeout)) << r.error().message();
  EXPECT_LT(MonoClock::now() - start, 2s);

  auto missing = LocalStream::Dial(dir / "none.sock", MonoClock::now() + 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dial unix " + (dir / "none.sock") + ": connect: no such file or directory");
  // A Unix socket address on Linux has room for 108 bytes of path, so 200 characters must be
  // refused rather than cut short.
  EXPECT_FALSE(LocalStream::Dial(std::string(200, 'x'), MonoClock::now() + 1s));
}

}  // namespace
}  // namespace norvan::desktop
