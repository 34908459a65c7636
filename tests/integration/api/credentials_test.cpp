// Who may drive the daemon through its Unix socket, as the kernel tells the server: child
// processes drop to the user nobody (with and without the operators' group) and call the
// API; only GET /health and GET /status are open to them unless they are in the group.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/unique_fd.h"
#include "logger/logger.h"
#include "support/temp_dir.h"

namespace norvan::api {
namespace {

// Not a group of this machine: the test hands it to the child directly.
constexpr gid_t kOperatorsGID = 47113;

struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

struct Reply {
  int status = 0;
  std::string body;
};

// Sends `raw` to the socket from a child process running as `who` and returns the reply.
// The child uses system calls only: it was forked from a process with threads.
Reply callAs(const Identity& who, const std::string& socketPath, const std::string& raw) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
      ::_exit(2);
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    // A refused connection may be closed before the whole request is out: read the answer.
    (void)::send(s, raw.data(), raw.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof(buf))) > 0) {
      if (::write(fds[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  UniqueFd in(fds[0]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(in.get(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Reply r;
  if (out.size() >= 12 && out.starts_with("HTTP/1.1 ")) r.status = std::stoi(out.substr(9, 3));
  if (auto end = out.find("\r\n\r\n"); end != std::string::npos) r.body = out.substr(end + 4);
  return r;
}

std::string request(std::string_view method, std::string_view target, std::string_view body = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as another user";
    passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody_ = {pw->pw_uid, pw->pw_gid, {}};
    logger::SetOutput(std::make_shared<logger::StringWriter>());
    socket_ = dir_ / "api.sock";
    api_ = API::NewAPISocket(socket_);
    api_->SetHandlers(
        [this](const ConnectionRequest&) {
          ++connects_;
          return Status();
        },
        nullptr, [] { return Status(); }, nullptr, nullptr, nullptr, nullptr);
    api_->SetAccessPolicy({.operatorsGroupID = kOperatorsGID});
    auto st = api_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (api_) api_->Stop();
    logger::SetOutput(logger::StdoutWriter());
  }

  testing::TempDir dir_;  // 0755: every user reaches the socket inside
  std::string socket_;
  std::unique_ptr<API> api_;
  Identity nobody_{};
  std::atomic<int> connects_{0};
};

const std::string kConnect = R"({"id":"a","secret":"s","endpoint":"https://ctl.example"})";

TEST_F(CredentialsTest, OtherUsersReadTheStatusButDoNotDrive) {
  struct {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/status", "", 200},
      {"GET", "/health", "", 200},
      {"POST", "/connect", kConnect, 403},
      {"POST", "/disconnect", "", 403},
      {"POST", "/exit", "", 403},
      {"GET", "/logs", "", 403},
      {"DELETE", "/logs", "", 403},
      {"GET", "/diagnose", "", 403},
      {"POST", "/status", "", 403},
      {"GET", "/nope", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = callAs(nobody_, socket_, request(c.method, c.target, c.body));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.body;
      EXPECT_EQ(j["error"], "permission denied: only root and members of the group norvan may drive the daemon; "
                            "other users may GET /status and /health");
    }
  }
  EXPECT_EQ(connects_, 0);
}

TEST_F(CredentialsTest, MembersOfTheOperatorsGroupDrive) {
  Identity member = nobody_;
  member.groups = {kOperatorsGID};
  EXPECT_EQ(callAs(member, socket_, request("POST", "/connect", kConnect)).status, 202);
  EXPECT_EQ(callAs(member, socket_, request("GET", "/logs")).status, 200);
  Identity primary{nobody_.uid, kOperatorsGID, {}};
  EXPECT_EQ(callAs(primary, socket_, request("POST", "/disconnect")).status, 200);
  EXPECT_EQ(connects_, 1);
  // Root always may.
  EXPECT_EQ(callAs({0, 0, {}}, socket_, request("POST", "/connect", kConnect)).status, 202);
  EXPECT_EQ(connects_, 2);
}

TEST_F(CredentialsTest, ConnectionsCountPerUser) {
  api_->Stop();
  ServerLimits limits;
  limits.maxConnectionsPerCaller = 1;
  api_->SetServerLimits(limits);
  ASSERT_TRUE(api_->Start());
  // Root holds its one connection; nobody still gets in.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  UniqueFd held(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(held.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::write(held.get(), "GET /st", 7), 7);
  EXPECT_EQ(callAs(nobody_, socket_, request("GET", "/status")).status, 200);
  EXPECT_EQ(callAs({0, 0, {}}, socket_, request("GET", "/status")).status, 429);
}

}  // namespace
}  // namespace norvan::api
