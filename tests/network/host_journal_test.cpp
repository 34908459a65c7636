/*
 * Checks that a record of host changes, written to disk as they are made, outlives a run that ends
 * without clearing it and is handed to the next open. The journal functions take no handle and
 * work on state outside the fixture, so each fixture test closes the journal at its end and the
 * next opens its own path. Opening returns the previous record and starts an empty one, and a lock
 * file beside the journal keeps a second process out.
 */
#include "network/host_journal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace norvan::network {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class HostJournalTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseHostJournal(); }
  TempDir dir_;
  // Built from dir_, so dir_ has to stay declared before it.
  std::string path_ = dir_ / "Norvan/host_journal.json";
};

TEST_F(HostJournalTest, ARunThatEndsWithoutItsTeardownLeavesWhatItChangedForTheNext) {
  EXPECT_TRUE(OpenHostJournal(path_).value().Empty()) << "the first run finds nothing";
  JournalInterface("nv0");
  JournalRoute("10.1.0.0/16");
  JournalRoute("10.1.0.0/16");
  JournalRoute("10.2.0.0/16");
  JournalConfigSocket("/var/run/wireguard/nv0.sock");
  // The route was journaled twice, yet one forget removes it: a route is held once, not counted.
  ForgetJournalRoute("10.1.0.0/16");
  HostChanges want{"nv0", {"10.2.0.0/16"}, "/var/run/wireguard/nv0.sock"};
  EXPECT_EQ(DecodeHostChanges(ReadFile(path_)).value(), want);

  // The run dies here; the next one gets the note and starts a fresh one.
  CloseHostJournal();
  EXPECT_EQ(OpenHostJournal(path_).value(), want);
  EXPECT_TRUE(DecodeHostChanges(ReadFile(path_)).value().Empty());

  // A clean teardown leaves nothing to repair.
  JournalInterface("nv0");
  ClearHostJournal();
  CloseHostJournal();
  EXPECT_TRUE(OpenHostJournal(path_).value().Empty());
}

TEST_F(HostJournalTest, ALiveProcessKeepsItsJournal) {
  // The child locks a file in this directory before any open, so the test has to create it.
  ASSERT_TRUE(platform::MakeDirs(dir_ / "Norvan"));
  // ready carries the child's lock result to the parent; release keeps the child, and with it the
  // lock, alive until the parent has made its checks.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
  // it inherited from the parent.
  if (child == 0) {
    auto lock = platform::FileLock::TryLock(path_ + ".lock");
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  WriteFile(path_, R"({"interface":"nv0"})");
  auto opened = OpenHostJournal(path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), path_ + ".lock is locked by another process");
  // After a refused open this call must do nothing, or it would overwrite the record of the
  // process that holds the lock.
  JournalInterface("nv1");
  EXPECT_EQ(ReadFile(path_), R"({"interface":"nv0"})") << "nothing recorded, nothing taken over";

  (void)!::write(release[1], &c, 1);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(OpenHostJournal(path_).value().interfaceName, "nv0") << "its holder is gone";
}

TEST(HostChangesCodec, RefusesWhatIsNotAJournal) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"interface":"nv0","routes":["10.0.0.0/8"],"configSocket":"/s"})", nullptr},
      {"{}", nullptr},
      {"", "invalid host journal: not a JSON object"},
      {"[1]", "invalid host journal: not a JSON object"},
      {R"({"interface":7})", "invalid host journal: interface is not a string"},
      {R"({"routes":"10.0.0.0/8"})", "invalid host journal: routes is not a list"},
      {R"({"routes":[null]})", "invalid host journal: a route is not a string"},
      {R"({"configSocket":{}})", "invalid host journal: configSocket is not a string"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHostChanges(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text;
      // An accepted text is also encoded and decoded again, so "{}" has to come back as an empty
      // set of changes.
      EXPECT_EQ(DecodeHostChanges(EncodeHostChanges(*got)).value(), *got) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST_F(HostJournalTest, AnUnreadableJournalIsReplaced) {
  ASSERT_TRUE(platform::MakeDirs(dir_ / "Norvan"));
  WriteFile(path_, "garbage");
  EXPECT_TRUE(OpenHostJournal(path_).value().Empty());
  // The open has already replaced the garbage with a journal that decodes, before any change is
  // recorded.
  EXPECT_TRUE(DecodeHostChanges(ReadFile(path_)).has_value());
}

}  // namespace
}  // namespace norvan::network
