// The configuration socket in a private directory: requests and errno replies on one
// connection, stale and live socket files, names that would escape the directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/device/device.h"
#include "wireguard/uapi/uapi.h"

namespace norvan::wg::uapi {
namespace {

// Runs the configuration socket against a device built on a fake tunnel and a fake network, and
// talks to it through a real Unix socket. The fixture supplies the device and a directory named
// after the process id, so parallel test processes do not collide. Tests open a Listener,
// optionally hand it to a Server, then use connectTo and exchange as the client. Members are
// declared in dependency order, so the device is destroyed before what it was built on.
class UapiTest : public ::testing::Test {
 protected:
  std::string dir = (std::filesystem::temp_directory_path() / ("nvuapi" + std::to_string(getpid()))).string();
  conn::FakeNetwork net;
  tun::FakeDevice tunDev;
  conn::FakeBind bind{net, *AddrPort::Parse("192.0.2.1:1")};
  std::unique_ptr<device::Device> dev = device::Device::Create(tunDev, bind, logger::WireGuardLogger(""));

  void TearDown() override {
    dev->Close();
    std::filesystem::remove_all(dir);
  }

  int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The struct is zeroed and one byte is held back, so the path stays NUL-terminated even when
    // cut.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends a request and reads until the reply's closing "errno=...\n\n".
  static std::string exchange(int fd, const std::string& request) {
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    // A reply may arrive in pieces, so both the errno line and the final blank line must be
    // present: "errno=0\n" alone keeps reading.
    while (reply.find("errno=") == std::string::npos || reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") {
      ssize_t n = read(fd, buf, sizeof buf);
      // End of stream or an error returns the partial reply, which then fails the caller's
      // comparison.
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
  }
};

TEST_F(UapiTest, ServesRequestsOnOneConnection) {
  auto listener = Listener::Listen("uapi0", dir);
  ASSERT_TRUE(listener) << listener.error().message();
  // Copied now because the listener is moved into the server below.
  const std::string path = (*listener)->Path();
  struct stat st{};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Server server(*dev, std::move(*listener), logger::WireGuardLogger(""));

  int fd = connectTo(path);
  ASSERT_GE(fd, 0);
  const std::string key = crypto::KeyToHex(crypto::GeneratePrivateKey().span());
  EXPECT_EQ(exchange(fd, "set=1\nprivate_key=" + key + "\nlisten_port=4242\n\n"), "errno=0\n\n");
  EXPECT_EQ(exchange(fd, "get=1\n\n"), "private_key=" + key + "\nlisten_port=4242\nerrno=0\n\n");
  // The bad port comes before fwmark, so the later get can show whether processing stopped there.
  // This error and the next leave the connection usable.
  EXPECT_EQ(exchange(fd, "set=1\nlisten_port=bad\nfwmark=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(exchange(fd, "set=1\nno equals\n\n"), "errno=-71\n\n");
  EXPECT_EQ(exchange(fd, "get=1\n\n").find("fwmark"), std::string::npos) << "lines after an error are not applied";
  EXPECT_EQ(exchange(fd, "bogus=1\n\n"), "errno=-22\n\n");
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0) << "an unknown operation ends the connection";
  close(fd);

  server.Close();
  EXPECT_FALSE(std::filesystem::exists(path)) << "closing removes the socket file";
}

TEST_F(UapiTest, ReplacesStaleSocketsButNotLiveOnes) {
  auto first = Listener::Listen("uapi1", dir);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Listener::Listen("uapi1", dir)) << "someone answers there";
  // A socket file whose owner died (nobody listens): taken over.
  const std::string path = (*first)->Path();
  // The live listener has to go first, since bind fails on a path that still exists.
  first->reset();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));  // bound, never listening
  // Closing a bound Unix socket leaves its file on disk, which is the stale state wanted here.
  close(fd);
  auto second = Listener::Listen("uapi1", dir);
  EXPECT_TRUE(second) << (second ? "" : second.error().message());

  for (std::string_view bad : {"", "..", ".", "a/b", "sixteen-chars-xx"}) {
    EXPECT_FALSE(SocketPath(bad, dir)) << bad;
  }
}

}  // namespace
}  // namespace norvan::wg::uapi
