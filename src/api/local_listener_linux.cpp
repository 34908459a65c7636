// The Linux local endpoint of the API: a Unix socket that every local user may use.
#include "api/server_core.h"

#include <boost/asio/local/stream_protocol.hpp>

#include "platform/local_socket.h"

namespace norvan::api::server {
namespace {

class LocalListener final : public Listener {
 public:
  LocalListener(platform::LocalSocketListener file, std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor)
      : file_(std::move(file)), loop_(std::move(acceptor), file_.path()) {}
  void Start(ServerCore& core) override { loop_.Start(core); }
  void Close() override { loop_.Close(); }
  void Release() override { file_.RemoveFile(); }
  std::string Address() const override { return loop_.Address(); }

 private:
  platform::LocalSocketListener file_;
  AcceptLoop<asio::local::stream_protocol> loop_;
};

}  // namespace

Result<std::unique_ptr<Listener>> NewLocalListener(const std::string& path, asio::io_context& ioc) {
  auto file = platform::LocalSocketListener::Listen(path);
  if (!file) return Fail(file.error());
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(ioc);
  error_code ec;
  UniqueFd fd = file->TakeFd();
  acceptor->assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return Failf("listen unix {}: {}", path, errorText(ec));
  fd.release();  // the acceptor owns it now
  return std::make_unique<LocalListener>(std::move(*file), std::move(acceptor));
}

}  // namespace norvan::api::server
