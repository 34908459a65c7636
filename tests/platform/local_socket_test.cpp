/*
 * Exercises local sockets on Unix with real socket files, from the choice of a path to the removal
 * of the file. The fixture gives each of its tests a new directory, so the tests never meet each
 * other's sockets or a running daemon's. Most of them turn on who owns the file at the path: a
 * listener may take over a dead socket, but must leave a live one, an ordinary file and a
 * successor's socket in place. DialLocal serves as the probe for whether somebody is listening.
 */
#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace norvan::platform {
namespace {

namespace fs = std::filesystem;

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array, and
    // dir_ is set after the call.
    char tmpl[] = "/tmp/norvan-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/api.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

// A bare name becomes a file in /var/run with ".sock" added, and a Windows pipe name is first cut
// down to its last part, so both spellings lead to one socket. Text with a slash counts as a path
// and is kept, even a relative one.
TEST(LocalSocketPath, NamesAndPaths) {
  EXPECT_EQ(LocalSocketPath("norvan"), "/var/run/norvan.sock");
  EXPECT_EQ(LocalSocketPath("norvan-client"), "/var/run/norvan-client.sock");
  EXPECT_EQ(LocalSocketPath("\\\\.\\pipe\\norvan"), "/var/run/norvan.sock");
  EXPECT_EQ(LocalSocketPath("/tmp/x/api.sock"), "/tmp/x/api.sock");
  EXPECT_EQ(LocalSocketPath("rel/api.sock"), "rel/api.sock");
}

TEST_F(LocalSocketTest, ListensForEveryUserAndCleansUp) {
  {
    auto l = LocalSocketListener::Listen(path_);
    ASSERT_TRUE(l) << l.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // bind applies the umask: with the common 022 the file would end up 0755, and on Linux
    // connecting needs write permission on it, so other users would be kept out.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto c = DialLocal(path_);
    ASSERT_TRUE(c) << c.error().message();
  }
  // The end of the block destroyed the listener, and that alone must remove the file.
  EXPECT_FALSE(fs::exists(path_));
  auto c = DialLocal(path_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial unix " + path_ + ": connect: no such file or directory");
}

// Binds a socket file and closes the socket without unlinking it, as a process that died
// leaves it behind.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array is copied, and the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST_F(LocalSocketTest, ReplacesStaleSocketButNotLiveOne) {
  leaveStaleSocket(path_);
  ASSERT_TRUE(fs::is_socket(path_));

  auto live = LocalSocketListener::Listen(path_);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(DialLocal(path_));

  // The path is taken over only when nobody listens there; the refused attempt must not have
  // unlinked the live socket on its way.
  auto second = LocalSocketListener::Listen(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen unix " + path_ + ": bind: address already in use");
  EXPECT_TRUE(DialLocal(path_)) << "the live listener must keep its socket";
}

TEST_F(LocalSocketTest, LeavesOtherFilesAlone) {
  { std::ofstream(path_) << "not a socket"; }
  auto l = LocalSocketListener::Listen(path_);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "listen unix " + path_ + ": bind: address already in use");
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(LocalSocketTest, DoesNotRemoveASuccessorsSocket) {
  auto first = LocalSocketListener::Listen(path_);
  ASSERT_TRUE(first);
  // Another daemon replaced the file (for instance after this one was thought dead).
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto second = LocalSocketListener::Listen(path_);
  ASSERT_TRUE(second);
  // The first listener still exists, but its path now names the second one's file. Removal by path
  // alone would cut the successor off from its clients.
  first->RemoveFile();
  EXPECT_TRUE(fs::is_socket(path_));
  EXPECT_TRUE(DialLocal(path_));
}

TEST_F(LocalSocketTest, RejectsOverlongPath) {
  // A Unix socket address has room for about a hundred bytes, so 200 more cannot fit. Cutting the
  // path short would bind a different file, hence an error.
  auto l = LocalSocketListener::Listen(dir_ + "/" + std::string(200, 'x'));
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("file name too long"), std::string::npos);
}

}  // namespace
}  // namespace norvan::platform
