// norvan-client: inside the service process it runs the service host; from a console it
// manages the service and tails its log.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "client/client.h"
#include "daemon/commands.h"
#include "daemon/service_host.h"
#include "platform/service_host.h"

int main(int argc, char** argv) {
  using namespace norvan;
  TuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (platform::IsRunningAsService()) {
    daemon::RunOptions options;
    auto components = client::BuiltinComponents();
    options.clientFactory = client::NewClientFactory(components);
    if (components.dnsOverride) options.repairHost = [o = components.dnsOverride] { o->CleanupStaleState(); };
    int status = daemon::runService(std::string(daemon::kServiceName), options);
    std::fputs("Running as Windows service\n", stdout);
    // A run abandoned after a stop may still hold threads: leave without unwinding them.
    std::fflush(nullptr);
    ::_exit(status);
  }
  daemon::ServiceControl control;
  return daemon::RunConsoleCommand(args, control);
}
