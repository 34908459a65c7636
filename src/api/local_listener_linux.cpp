// The Linux local endpoint of the API: a Unix socket that every local user may reach. Who may
// drive the daemon through it is read from each connection's credentials (access.h).
#include "api/server_core.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/groups.h"
#include "platform/local_socket.h"

namespace norvan::api::server {
namespace {

using LocalSocket = asio::local::stream_protocol::socket;

// The peer's supplementary groups as they were when it connected; empty when the kernel
// cannot tell (then only the primary group counts).
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

// Root, the daemon's own user and the operators' group may drive the daemon; everybody else
// only reads. A socket whose credentials cannot be read is treated as an unknown reader.
Caller credentialsOf(LocalSocket& socket, std::optional<gid_t> operators) {
  Caller c;
  c.transport = Caller::Transport::LocalSocket;
  c.mayDrive = false;
  int fd = socket.native_handle();
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    c.identity = "unknown";
    return c;
  }
  c.identity = fmt::format("uid {}", cred.uid);
  if (cred.uid == 0 || cred.uid == ::geteuid()) {
    c.mayDrive = true;
  } else if (operators) {
    auto groups = peerGroups(fd);
    c.mayDrive = cred.gid == *operators || std::find(groups.begin(), groups.end(), *operators) != groups.end();
  }
  return c;
}

class LocalListener final : public Listener {
 public:
  LocalListener(platform::LocalSocketListener file, std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor,
                std::optional<gid_t> operators)
      : file_(std::move(file)),
        loop_(std::move(acceptor), file_.path(),
              [operators](LocalSocket& socket) { return credentialsOf(socket, operators); }) {}
  void Start(ServerCore& core) override { loop_.Start(core); }
  void Close() override { loop_.Close(); }
  void Release() override { file_.RemoveFile(); }
  std::string Address() const override { return loop_.Address(); }

 private:
  platform::LocalSocketListener file_;
  AcceptLoop<asio::local::stream_protocol> loop_;
};

std::optional<gid_t> operatorsGroup(const AccessPolicy& policy, const std::string& path) {
  if (policy.operatorsGroupID) return static_cast<gid_t>(*policy.operatorsGroupID);
  std::string name = policy.operatorsGroup.empty() ? std::string(platform::kOperatorsGroup) : policy.operatorsGroup;
  auto gid = platform::LookupGroupID(name);
  if (!gid) {
    logger::Warn("API: group {} does not exist (norvan-client install creates it); only root may drive the daemon "
                 "through {}",
                 name, path);
  }
  return gid;
}

}  // namespace

Result<std::unique_ptr<Listener>> NewLocalListener(const std::string& path, asio::io_context& ioc,
                                                   const AccessPolicy& policy) {
  auto file = platform::LocalSocketListener::Listen(path);
  if (!file) return Fail(file.error());
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(ioc);
  error_code ec;
  UniqueFd fd = file->TakeFd();
  acceptor->assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return Failf("listen unix {}: {}", path, errorText(ec));
  fd.release();  // the acceptor owns it now
  return std::make_unique<LocalListener>(std::move(*file), std::move(acceptor), operatorsGroup(policy, path));
}

}  // namespace norvan::api::server
