// Raw bytes into the local API's request parser and router. The first byte chooses between
// a whole HTTP request (as sent by an in-process caller, over TCP, or by a local user who may
// only read) and a body sent straight to one route, so that the JSON decoders see arbitrary
// bytes without the fuzzer having to discover HTTP framing first.
//
// Bodies reach the server's limit (1 MiB) and the JSON nesting limit only with long inputs:
//   build-fuzz/bin/api_request_fuzz -max_len=1100000 -timeout=10 fuzz/api/corpus
// The corpus holds bodies nested just within and just beyond the limit, and far beyond it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/http_server.h"
#include "api/router.h"
#include "logger/logger.h"

namespace {

using namespace norvan;

api::API& fuzzAPI() {
  static api::API* a = [] {
    logger::SetLevel(logger::LogLevel::Fatal);
    auto* created = api::API::NewAPIStub().release();
    auto ok = [](const auto&...) { return Status(); };
    created->SetHandlers(ok, ok, ok, ok, ok, ok, ok);
    created->SetUserTokenHandler(ok);
    created->SetTrafficStatsHandler([] { return std::pair<uint64_t, uint64_t>{1, 2}; });
    created->SetRoutingRulesHandler([] { return nlohmann::ordered_json::object(); });
    created->SetDiagnosticHandler([](const ContextPtr&) -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json::array();
    });
    return created;
  }();
  return *a;
}

constexpr std::string_view kRoutes[] = {"/connect", "/user-token", "/metadata",
                                        "/power-mode", "/jit-connect"};
constexpr std::string_view kMethods[] = {"POST", "POST", "PUT", "POST", "POST"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static api::Router router(fuzzAPI());
  static const api::ServerLimits limits;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] < 128) {
    api::Caller caller;
    switch (data[0] % 3) {
      case 1:
        caller.transport = api::Caller::Transport::TCP;
        caller.localPort = 9452;
        break;
      case 2:
        caller.transport = api::Caller::Transport::LocalSocket;
        caller.mayDrive = false;
        caller.identity = "uid 1000";
        break;
      default: break;
    }
    std::string response = api::ServeRawRequest(router, input, limits, caller);
    if (!response.empty() && !response.starts_with("HTTP/1.1 ")) __builtin_trap();
  } else {
    std::size_t i = data[0] % std::size(kRoutes);
    api::Response r = router.Handle(
        api::Request{std::string(kMethods[i]), std::string(kRoutes[i]), std::string(input), nullptr});
    if (r.status < 200 || r.status > 599) __builtin_trap();
  }
  return 0;
}
