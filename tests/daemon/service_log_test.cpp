/*
 * Checks the two ways the service log is rotated: by day, when rotateLogFile finds a log last
 * written on an earlier date, and by size, while an open log is being written. Each test works in
 * a temporary directory and sets file ages back instead of waiting. The rotated names matter
 * because the cleanup of old files picks its candidates by name as well as by age.
 */
#include "base/os.h"
#include "daemon/service_log.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvan::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::SetAge;
using testing::TempDir;
using testing::WriteFile;

// Gives the local date, as used in the names of rotated files. The result needs ten characters and
// a terminator, which fit in the buffer.
std::string dateOf(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm = LocalTime(tt).tm;
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

TEST(RotateLogFile, YesterdaysLogIsRenamedTodaysIsKept) {
  TempDir dir;
  std::string current = dir / "client.log";
  ASSERT_TRUE(rotateLogFile(dir.path().string(), current)) << "a missing file is no error";

  WriteFile(current, "today\n");
  ASSERT_TRUE(rotateLogFile(dir.path().string(), current));
  EXPECT_EQ(ReadFile(current), "today\n");

  SetAge(current, 24h);
  // The name carries the day of the last write, not the day of the rotation.
  std::string rotated = dir / ("client-" + dateOf(std::chrono::system_clock::now() - 24h) + ".log");
  ASSERT_TRUE(rotateLogFile(dir.path().string(), current));
  EXPECT_FALSE(fs::exists(current));
  EXPECT_EQ(ReadFile(rotated), "today\n");

  // A second file of the same day never overwrites the first.
  WriteFile(current, "again\n");
  SetAge(current, 24h);
  ASSERT_TRUE(rotateLogFile(dir.path().string(), current));
  EXPECT_EQ(ReadFile(rotated), "today\n");
  // The taken name gets a counter, so both logs of that day survive.
  EXPECT_EQ(ReadFile(dir / ("client-" + dateOf(std::chrono::system_clock::now() - 24h) + "-1.log")), "again\n");
}

TEST(RotateLogFile, RemovesRotatedFilesOlderThanThirtyDays) {
  TempDir dir;
  struct File {
    const char* name;
    // The age counts, not the date in the name: the file named 2020-01-03 is kept because it was
    // modified 29 days ago. The last two are old enough but do not match client-*.log.
    std::chrono::hours age;
    bool kept;
  } files[] = {
      {"client-2020-01-01.log", 24h * 31, false},
      {"client-2020-01-03.log", 24h * 29, true},
      {"client.txt", 24h * 40, true},
      {"other-2020-01-01.log", 24h * 40, true},
  };
  for (const auto& f : files) {
    WriteFile(dir.path() / f.name, "x");
    SetAge(dir.path() / f.name, f.age);
  }
  // Matches by name and age, yet must stay because it is a directory.
  fs::create_directory(dir.path() / "client-old.log");
  SetAge(dir.path() / "client-old.log", 24h * 40);
  WriteFile(dir / "client.log", "y");
  SetAge(dir / "client.log", 24h * 2);

  ASSERT_TRUE(rotateLogFile(dir.path().string(), dir / "client.log"));
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "client-old.log"));
  EXPECT_TRUE(fs::exists(dir / ("client-" + dateOf(std::chrono::system_clock::now() - 48h) + ".log")));
}

TEST(ServiceLogFile, RotatesBySizeWithinARunAndKeepsFewBackups) {
  TempDir dir;
  std::string path = dir / "client.log";
  WriteFile(path, "from earlier today\n");
  auto log = openServiceLogFile(path, /*redirectStdio=*/false, {.maxBytes = 1000, .maxBackups = 2});
  ASSERT_TRUE(log) << log.error().message();
  std::string line(99, 'x');
  line += '\n';
  // Each line has 100 bytes, so 10,000 bytes go into files of at most 1000. The 19 bytes already
  // there count too: nine lines bring the first file to 919, and a tenth would make 1019. That
  // gives far more than two rotations, so the limit on backups has to take effect.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*log)->Write(line));
  (*log)->WaitIdle();
  EXPECT_LE(fs::file_size(path), 1000u);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name == "client.log") continue;
    // Backups made by size keep the pattern that the age cleanup looks for.
    EXPECT_TRUE(name.starts_with("client-") && name.ends_with(".log")) << name;
    ++backups;
  }
  EXPECT_EQ(backups, 2);
  (*log)->Close();
}

TEST(CleanupOldLogFiles, ToleratesAMissingDirectory) {
  TempDir dir;
  // There is nothing to assert: the test passes if the call returns without throwing.
  cleanupOldLogFiles(dir / "nope", 30);
}

}  // namespace
}  // namespace norvan::daemon
