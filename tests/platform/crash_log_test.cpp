#include "platform/crash_log.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvan::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(CrashLine, NamesTheSignalItsCauseAndTheLocalTime) {
  // 2024-03-09 07:05:01 UTC.
  EXPECT_EQ(CrashLine(SIGSEGV, 0, 0x10, 1709967901, 0),
            "FATAL: 2024/03/09 07:05:01 Fatal signal SIGSEGV (Segmentation fault) at address 0x10, the process ends\n");
  EXPECT_EQ(CrashLine(SIGABRT, 4242, 0, 1709967901, -8 * 3600),
            "FATAL: 2024/03/08 23:05:01 Fatal signal SIGABRT (Aborted) sent by pid 4242, the process ends\n");
  // Across a leap day and a year's end.
  EXPECT_TRUE(CrashLine(SIGBUS, 0, 0, 1709251199, 3600).starts_with("FATAL: 2024/03/01 00:59:59 ")) << "29 Feb 23:59:59 UTC";
  EXPECT_TRUE(CrashLine(SIGILL, 0, 0, 1735689599, 0).starts_with("FATAL: 2024/12/31 23:59:59 "));
}

// A real fault, not a null store the undefined-behaviour checker would stop first.
[[gnu::no_sanitize("undefined")]] void StoreThroughNull() { *static_cast<volatile int*>(nullptr) = 1; }

// The process dies of the signal, as it would have, after one line in the log.
TEST(CrashLogDeathTest, AFaultAndASignalFromOutsideEachLeaveOneLine) {
  // Forked without re-running the test, so the child writes to this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string log = dir / "client.log";
  EXPECT_EXIT(
      {
        if (!InstallCrashLog(log)) ::_exit(3);
        StoreThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "Fatal signal SIGSEGV");
  std::string text = ReadFile(log);
  EXPECT_NE(text.find(" Fatal signal SIGSEGV (Segmentation fault) at address 0x0, the process ends\n"), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  EXPECT_EXIT(
      {
        if (!InstallCrashLog(log)) ::_exit(3);
        ::kill(::getpid(), SIGBUS);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGBUS), "");
  text = ReadFile(log);
  EXPECT_NE(text.find(" Fatal signal SIGBUS (Bus error) sent by pid "), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
}  // namespace norvan::platform
