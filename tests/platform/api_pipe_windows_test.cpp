// The local API served over a named pipe and reached through DialLocal, as the desktop
// application reaches it: /health and /status, and a client that holds a connection open
// while another is served (an instance always waits for the next client).
#include <io.h>
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "platform/local_socket.h"
#include "base/win32.h"

namespace norvan::api {
namespace {

// _write may take fewer bytes than it was offered, so the view is moved past what was taken and
// the rest is sent in the next round. A count of zero or below ends with false; empty data returns
// true without any write.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until _read returns zero or an error, so it returns only when the other side closes the
// connection. A request read this way has to carry "Connection: close", or the call could wait for
// as long as the server keeps the pipe open.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    int n = ::_read(fd, buf, sizeof(buf));
    if (n <= 0) break;  // the server closed the pipe after its reply
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string get(int fd, std::string_view target) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: pipe\r\nConnection: close\r\n\r\n";
  // The text stands in for a reply: it fails the callers' starts_with checks, and those that print
  // the reply then show where it went wrong.
  if (!sendAll(fd, req)) return "send failed";
  return readAll(fd);
}

class PipeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the tick count keep the name apart from that of another run on the same
    // machine, since pipe names are shared by the whole system.
    name_ = "norvan-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
    api_ = API::NewAPISocket(name_);
    api_->SetVersion("1.5.0");
    auto st = api_->Start();
    ASSERT_TRUE(st) << st.error().message();
    path_ = platform::LocalSocketPath(name_);
  }
  // Runs even when an assertion in SetUp failed, hence the null check. The result is dropped
  // because a test may have stopped the server itself.
  void TearDown() override {
    if (api_) (void)api_->Stop();
  }

  std::string name_, path_;
  std::unique_ptr<API> api_;
};

TEST_F(PipeApiTest, HealthAndStatusOverThePipe) {
  EXPECT_EQ(api_->ListenAddress(), "\\\\.\\pipe\\" + name_);
  {
    auto fd = platform::DialLocal(path_);
    ASSERT_TRUE(fd) << fd.error().message();
    std::string reply = get(fd->get(), "/health");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\"status\":\"ok\""), std::string::npos) << reply;
  }
  {
    // A new connection, since readAll used up the first one to its close.
    auto fd = platform::DialLocal(path_);
    ASSERT_TRUE(fd) << fd.error().message();
    std::string reply = get(fd->get(), "/status");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\"version\":\"1.5.0\""), std::string::npos) << reply;
  }
}

TEST_F(PipeApiTest, IdleClientDoesNotBlockTheNext) {
  auto idle = platform::DialLocal(path_);
  ASSERT_TRUE(idle) << idle.error().message();
  // The idle client has sent nothing and stays connected through all three rounds, so each round
  // needs a pipe instance of its own.
  for (int i = 0; i < 3; ++i) {
    auto fd = platform::DialLocal(path_);
    ASSERT_TRUE(fd) << "connection " << i << ": " << fd.error().message();
    EXPECT_TRUE(get(fd->get(), "/health").starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // The first client is still served.
  EXPECT_TRUE(get(idle->get(), "/health").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(PipeApiTest, EveryClientDrivesButOneAccountHoldsOnlyItsShare) {
  // The fixture has already started the server, so it is stopped to set the limits and then
  // started with them.
  ASSERT_TRUE(api_->Stop());
  ServerLimits limits;
  limits.maxConnectionsPerCaller = 2;
  api_->SetServerLimits(limits);
  ASSERT_TRUE(api_->Start());
  {
    // The pipe's descriptor decides who connects; a connected client may drive.
    auto fd = platform::DialLocal(path_);
    ASSERT_TRUE(fd) << fd.error().message();
    std::string req = "POST /disconnect HTTP/1.1\r\nHost: pipe\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(sendAll(fd->get(), req));
    std::string reply = readAll(fd->get());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  auto first = platform::DialLocal(path_);
  auto second = platform::DialLocal(path_);
  ASSERT_TRUE(first && second);
  // An unfinished request line: the server has to wait for the rest, so both connections stay open
  // and fill the limit of 2.
  ASSERT_TRUE(sendAll(first->get(), "GET /sta"));
  ASSERT_TRUE(sendAll(second->get(), "GET /sta"));
  ::Sleep(100);  // both accepted before the third comes
  // The limit is not applied to the dial: the third client connects and reads the refusal as an
  // HTTP reply with status 429.
  auto third = platform::DialLocal(path_);
  ASSERT_TRUE(third) << third.error().message();
  std::string refused = get(third->get(), "/health");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused;
  EXPECT_NE(refused.find("\"error\":\"too many connections"), std::string::npos) << refused;
}

TEST_F(PipeApiTest, StoppedServerIsGoneAndNameIsFree) {
  ASSERT_TRUE(api_->Stop());
  auto fd = platform::DialLocal(path_);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().message().starts_with("dial pipe " + path_ + ": ")) << fd.error().message();
  // A new server may take the name again.
  api_ = API::NewAPISocket(name_);
  // The fixture's pointer now holds the new server, so TearDown stops this one.
  ASSERT_TRUE(api_->Start());
  auto again = platform::DialLocal(path_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(get(again->get(), "/health").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace norvan::api
