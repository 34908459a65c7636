// Feeds the tunnel client's message handlers arbitrary sequences of server messages, one
// JSON envelope per line, in a connected session whose engine is a recording fake: peer,
// data, chain, update and sync messages in any order and with any payload must neither
// crash the daemon nor break the peer manager's tables. The connect message (which makes a
// real interface) is left out; everything else the server may send goes in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/client.h"
#include "client/client_access.h"
#include "fakes/recording_ipc_device.h"
#include "logger/logger.h"
#include "base/netip.h"
#include "peers/manager.h"

using namespace norvan;

namespace {

// Endpoints resolve only as literals: a fuzz run must not wait on the network.
Result<std::string> literalOnly(std::string_view endpoint, const std::vector<std::string>&) {
  if (AddrPort::Parse(endpoint)) return std::string(endpoint);
  return Fail("not a literal endpoint");
}

// The relay handlers resolve their endpoint themselves; names are left out for the same reason.
bool resolvesNames(const websocket::WSMessage& msg) {
  if (msg.Type != websocket::msgtype::kPeerRelay && msg.Type != websocket::msgtype::kPeerUnrelay) return false;
  if (!msg.Data.is_object()) return false;
  for (const char* key : {"relayEndpoint", "endpoint"}) {
    auto it = msg.Data.find(key);
    if (it != msg.Data.end() && it->is_string() && !it->get<std::string>().empty() &&
        !IPAddr::Parse(it->get<std::string>()) && !AddrPort::Parse(it->get<std::string>())) {
      return true;
    }
  }
  return false;
}

client::Client& theClient() {
  static client::Client* c = [] {
    logger::SetLevel(logger::LogLevel::Fatal);
    client::ClientConfig config;
    config.SkipPermissionCheck = true;
    config.LogLevel = "FATAL";
    return client::Client::Init(Context::Background(), config)->release();
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using client::testing::ClientAccess;
  client::Client& c = theClient();
  auto engine = std::make_shared<fakes::RecordingIpcDevice>();
  peers::PeerManagerConfig config;
  config.device = engine;
  config.localIP = "100.90.128.10";
  config.apiServer = &c.API();
  config.resolve = literalOnly;
  auto pm = peers::NewPeerManager(std::move(config));
  ClientAccess::SetPeerManager(c, pm);
  ClientAccess::SetState(c, true, true);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    auto msg = websocket::DecodeEnvelope(line);
    if (!msg || msg->Type == websocket::msgtype::kWgConnect || msg->Type == websocket::msgtype::kTerminate ||
        resolvesNames(*msg)) {
      continue;
    }
    try {
      ClientAccess::HandlerFor(msg->Type);
    } catch (const std::out_of_range&) {
      continue;
    }
    ClientAccess::Handle(c, msg->Type, msg->Data);
  }
  // Whatever came, the tables still answer.
  for (const auto& site : pm->GetAllPeers()) (void)pm->GetPeer(site.SiteID);
  pm->Close();
  ClientAccess::SetPeerManager(c, nullptr);
  return 0;
}
