// Log files are opened without following symbolic links: a daemon running as root must not
// append to a file that a link planted in the log's place points at. Linux only: Windows has
// no such flag, and there only administrators may create links.
#include <gtest/gtest.h>

#include "logger/rotating_writer.h"
#include "logger/writer.h"
#include "support/temp_dir.h"

namespace norvan::logger {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(LogFileLinks, RotatingWriterReplacesALinkInsteadOfWritingThroughIt) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    TempDir dir;
    std::string victim = dir / "victim";
    if (!dangling) WriteFile(victim, "precious\n");
    fs::create_symlink(victim, dir / "client.log");

    auto w = RotatingFileWriter::Open({.path = dir / "client.log", .maxBytes = 1000});
    ASSERT_TRUE(w->Write("line\n"));
    w->Close();
    EXPECT_FALSE(fs::is_symlink(dir / "client.log"));
    EXPECT_EQ(ReadFile(dir / "client.log"), "line\n");
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(ReadFile(victim), "precious\n");
    }
  }
}

TEST(LogFileLinks, RotationNeverCompressesOrRemovesThroughALink) {
  TempDir dir;
  WriteFile(dir / "victim", "precious\n");
  // A link named like one of the writer's backups.
  fs::create_symlink(dir / "victim", dir / "c-2020-01-01T00-00-00.000.log");
  auto w = RotatingFileWriter::Open({.path = dir / "c.log", .maxBytes = 1000, .maxBackups = 1, .compress = true});
  ASSERT_TRUE(w->Write("one\n"));
  ASSERT_TRUE(w->Rotate());
  ASSERT_TRUE(w->Write("two\n"));
  ASSERT_TRUE(w->Rotate());
  w->Close();
  EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
  EXPECT_TRUE(fs::is_symlink(dir / "c-2020-01-01T00-00-00.000.log")) << "not ours: left alone";
  EXPECT_FALSE(fs::exists(dir / "c-2020-01-01T00-00-00.000.log.gz"));
}

TEST(LogFileLinks, FileWriterRefusesALink) {
  TempDir dir;
  WriteFile(dir / "victim", "precious\n");
  fs::create_symlink(dir / "victim", dir / "a.log");
  auto w = FileWriter::Open(dir / "a.log");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("too many levels of symbolic links"), std::string::npos) << w.error().message();
  EXPECT_EQ(ReadFile(dir / "victim"), "precious\n");
}

}  // namespace
}  // namespace norvan::logger
