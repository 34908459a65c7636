/*
 * Writes through RotatingFileWriter in a temporary directory and then looks at which files exist
 * and what they hold. A rotation moves the current file to a backup with a timestamp in its name,
 * after which backups may be compressed or removed. That work has to be finished before the
 * directory is listed, so the tests call WaitIdle() or Close() first.
 */
#include "logger/rotating_writer.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvan::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::SetAge;
using testing::TempDir;
using testing::WriteFile;

// Directory order is unspecified, so the names are sorted. '-' sorts before '.', which puts a
// backup such as "client-..." ahead of "client.log" and lets tests take files[0] as the backup.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// gzread returns 0 at the end and -1 on error, and both end the loop. A damaged file therefore
// gives short text, which the caller's comparison catches.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.string().c_str(), "rb");
  std::string out;
  char buf[256];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

TEST(RotatingFileWriter, RotatesBeforeTheLimitIsPassed) {
  TempDir dir;
  // The logs directory does not exist beforehand; the writer has to create it.
  auto w = RotatingFileWriter::Open({.path = dir / "logs/client.log", .maxBytes = 20});
  ASSERT_TRUE(w->Write("first line 12345\n"));
  testing::ExpectPrivateFile(dir / "logs/client.log");
  // The file holds 17 bytes and this line has 12. Together they would pass 20, so the file is
  // rotated first and neither line is split.
  ASSERT_TRUE(w->Write("second line\n"));
  w->WaitIdle();
  auto files = names(dir.path() / "logs");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(dir / "logs/client.log"), "second line\n");
  EXPECT_TRUE(files[0].starts_with("client-")) << files[0];
  EXPECT_EQ(ReadFile(dir.path() / "logs" / files[0]), "first line 12345\n");

  // 21 bytes would not fit even in an empty file, so rotating cannot help and the write fails.
  EXPECT_EQ(w->Write(std::string(21, 'x')).error().message(), "write length 21 exceeds maximum file size 20");
}

TEST(RotatingFileWriter, AnExistingFileIsAppendedToOrRotatedAtOpen) {
  TempDir dir;
  WriteFile(dir / "a.log", "old\n");
  auto w = RotatingFileWriter::Open({.path = dir / "a.log", .maxBytes = 10});
  // 4 + 4 = 8 bytes stay within the limit of 10, so the existing file is continued.
  ASSERT_TRUE(w->Write("new\n"));
  EXPECT_EQ(ReadFile(dir / "a.log"), "old\nnew\n");
  w->Close();

  auto again = RotatingFileWriter::Open({.path = dir / "a.log", .maxBytes = 10});
  ASSERT_TRUE(again->Write("more\n"));  // 8 + 5 would pass the limit
  again->Close();
  EXPECT_EQ(ReadFile(dir / "a.log"), "more\n");
  EXPECT_EQ(names(dir.path()).size(), 2u);
}

TEST(RotatingFileWriter, KeepsTheNewestBackupsWithinCountAndAge) {
  TempDir dir;
  // Backups made by earlier runs, with file times set here; and bystanders that look alike.
  struct Old {
    const char* name;
    std::chrono::hours age;
  } old[] = {{"client-2020-01-01T00-00-00.000.log", 1h},
             {"client-2020-01-02T00-00-00.000.log.gz", 2h},
             {"client-2020-01-03T00-00-00.000.log", 3h},
             {"client-2020-01-04T00-00-00.000.log", 24h * 8}};
  // The dates in the names run opposite to the file times: the file named 01-01 is the newest. The
  // expected result thus shows that file times decide what is kept.
  for (const auto& o : old) {
    WriteFile(dir.path() / o.name, o.name);
    SetAge(dir.path() / o.name, o.age);
  }
  for (const char* bystander : {"client-2020-01-05.log", "client.txt", "other-2020-01-01T00-00-00.000.log"}) {
    WriteFile(dir.path() / bystander, "keep");
    // At 40 days these are well past maxAgeDays, so they survive only because their names do not
    // fit the backup pattern.
    SetAge(dir.path() / bystander, 24h * 40);
  }

  auto w = RotatingFileWriter::Open({.path = dir / "client.log", .maxBytes = 100, .maxBackups = 3, .maxAgeDays = 7});
  ASSERT_TRUE(w->Write("current\n"));
  ASSERT_TRUE(w->Rotate());
  w->WaitIdle();
  auto files = names(dir.path());
  // The new backup and the two newest old ones stay; the third is one too many and the
  // eight-day-old one too old.
  std::vector<std::string> want = {"client-2020-01-01T00-00-00.000.log", "client-2020-01-02T00-00-00.000.log.gz",
                                   "client-2020-01-05.log", "client.log", "client.txt",
                                   "other-2020-01-01T00-00-00.000.log"};
  // The name of the new backup depends on the clock, so it is counted and taken out before the
  // exact comparison.
  auto fresh = std::erase_if(files, [](const std::string& f) {
    return f.starts_with("client-20") && !f.starts_with("client-2020");
  });
  EXPECT_EQ(fresh, 1u) << "the backup made just now";
  EXPECT_EQ(files, want);
}

TEST(RotatingFileWriter, CompressesRotatedFilesKeepingTheirTimes) {
  TempDir dir;
  auto w = RotatingFileWriter::Open({.path = dir / "c.log", .maxBytes = 1000, .compress = true});
  ASSERT_TRUE(w->Write("to be compressed\n"));
  ASSERT_TRUE(w->Rotate());
  w->WaitIdle();
  auto files = names(dir.path());
  // Just the current file and the .gz: the uncompressed backup is removed once it has been
  // compressed.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with(".log.gz")) << files[0];
  EXPECT_EQ(gunzip(dir.path() / files[0]), "to be compressed\n");
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(dir.path() / files[0]);
  EXPECT_LT(age, 1min);
}

}  // namespace
}  // namespace norvan::logger
