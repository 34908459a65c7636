/*
 * Checks the Unix versions of the platform helpers against the real system: atomic file writes,
 * directory creation, the data root, child processes and the event log. File tests work in a
 * temporary directory and compare whole error messages, so the wording and the path named in them
 * are part of what is kept. The event log test plays the syslog daemon itself, by binding a
 * datagram socket and reading back what the log sent.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace norvan::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(WriteFileAtomic, ReplacesWithTheGivenModeThroughSymlinks) {
  TempDir dir;
  std::string target = dir / "real.json";
  WriteFile(target, "old");
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_symlink(target, dir / "link.json");
  // Renaming a temporary file over the link's own path would turn the link into a plain file and
  // leave the target old, so the link has to be resolved first. The mode goes from 0644 to the
  // 0600 asked for.
  ASSERT_TRUE(WriteFileAtomic(dir / "link.json", "new", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(testing::FileMode(target), 0600u);
  // The two entries are real.json and link.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary left";

  // The parent directory is not created, and the error names the path the caller gave, not that of
  // a temporary file.
  auto st = WriteFileAtomic(dir / "nodir/x", "y", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + (dir / "nodir/x") + ": no such file or directory");
}

TEST(MakeDirs, CreatesParentsAndNamesWhatIsInTheWay) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  ASSERT_TRUE(MakeDirs(dir / "a/b/c"));
  WriteFile(dir / "file", "");
  auto st = MakeDirs(dir / "file/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file/sub") + ": not a directory");
}

TEST(DataRoot, ProgramDataElseVarLib) {
  EXPECT_EQ(DataRootFrom(""), "/var/lib");
  EXPECT_EQ(DataRootFrom("/srv/x"), "/srv/x");
}

TEST(RunProcess, CollectsOutputAndExitCode) {
  // Both streams end up in one string, in the order written. An exit code of 3 is still a result;
  // no value comes back when the program cannot be started.
  auto r = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_FALSE(RunProcess({"/nonexistent/program"}).has_value());
}

TEST(EventLog, WritesSyslogDatagramsWithSeverities) {
  TempDir dir;
  std::string path = dir / "log.sock";
  // Bound before the log is opened, so that the log finds a receiver at the path.
  UniqueFd server(::socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  auto log = OpenEventLogAt("DovoduZareviDuruvor", path).value();
  ASSERT_TRUE(log->Info(1, "Starting DovoduZareviDuruvor service"));
  ASSERT_TRUE(log->Warning(1, "careful"));
  ASSERT_TRUE(log->Error(1, "Failed to load service args: x"));
  std::string tag = "DovoduZareviDuruvor[" + std::to_string(::getpid()) + "]: ";
  struct Want {
    const char* pri;
    std::string msg;
  } want[] = {{"<30>", "Starting DovoduZareviDuruvor service"}, {"<28>", "careful"}, {"<27>", "Failed to load service args: x"}};
  for (const auto& w : want) {
    char buf[512];
    // The datagrams are already queued when the log calls return, so a missing one fails the test
    // at once instead of hanging it.
    ssize_t n = ::recv(server.get(), buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<std::size_t>(n));
    // Just the start and the end are compared; what stands between the priority and the tag is
    // left open.
    EXPECT_TRUE(got.starts_with(w.pri)) << got;
    EXPECT_TRUE(got.ends_with(tag + w.msg)) << got;
  }
  EXPECT_FALSE(OpenEventLog("").has_value());
}

}  // namespace
}  // namespace norvan::platform
