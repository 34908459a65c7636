/*
 * Turns the words after the program name into a service operation, prints the outcome to stdout
 * and returns 0 on success or 1 on failure. The first word picks the command; the words after it
 * are passed on only to start and debug. A first word that is no command, or none at all, takes
 * the same path as debug, which installs a missing service before running it.
 */
#include "daemon/commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "daemon/service_log.h"

namespace norvan::daemon {

namespace {

// Flushes after each line, so a message is visible before a long-running step such as tailing the
// log, even when stdout is a pipe.
void println(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// debug, and a bare start with daemon flags: install when needed, then run and tail.
int debugCommand(ServiceControl& control, const std::vector<std::string>& args, std::string_view installedMessage) {
  auto status = control.getServiceStatus();
  if (!status) {
    println(fmt::format("Failed to get service status: {}", status.error()));
    return 1;
  }
  // The state is recognised by its exact text, so this literal must match what getServiceStatus
  // returns. Any other state goes straight on to the run.
  if (*status == "Not Installed") {
    if (auto st = control.installService(); !st) {
      println(fmt::format("Failed to install service: {}", st.error()));
      return 1;
    }
    println(installedMessage);
  }
  if (auto st = control.debugService(args); !st) {
    println(fmt::format("Failed to debug service: {}", st.error()));
    return 1;
  }
  return 0;
}

}  // namespace

std::string HelpText() {
  return "Norvan WireGuard VPN Client\n"
         "\n"
         "Windows Service Management:\n"
         "  install        Install the service\n"
         "  remove         Remove the service\n"
         "  start [args]   Start the service with optional arguments\n"
         "  stop           Stop the service\n"
         "  status         Show service status\n"
         "  debug [args]   Run service in debug mode with optional arguments\n"
         "  logs           Tail the service log file\n"
         "  config         Show current service configuration\n"
         "\n"
         "Examples:\n"
         "  norvan-client start --enable-api --http-addr :9452\n"
         "  norvan-client debug --endpoint https://vpn.example.com --id client-id --secret client-secret\n";
}

int RunConsoleCommand(const std::vector<std::string>& args, ServiceControl& control) {
  // The word "default" matches no command below, so an empty command line falls through to the
  // last return.
  std::string command = args.empty() ? "default" : args[0];
  std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());

  // Prints one of two texts and turns the Status into the exit code; the error is appended to the
  // failure text only.
  auto report = [](const Status& st, std::string_view ok, std::string_view failed) {
    if (!st) {
      println(fmt::format("{}: {}", failed, st.error()));
      return 1;
    }
    println(ok);
    return 0;
  };

  if (command == "-h" || command == "help" || command == "--help") {
    std::string help = HelpText();
    std::fwrite(help.data(), 1, help.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (command == "install") {
    return report(control.installService(), "Service installed successfully", "Failed to install service");
  }
  if (command == "uninstall" || command == "remove") {
    return report(control.removeService(), "Service removed successfully", "Failed to remove service");
  }
  if (command == "start") {
    return report(control.startService(rest), "Service started successfully", "Failed to start service");
  }
  if (command == "stop") {
    return report(control.stopService(), "Service stopped successfully", "Failed to stop service");
  }
  if (command == "status") {
    auto status = control.getServiceStatus();
    if (!status) {
      println(fmt::format("Failed to get service status: {}", status.error()));
      return 1;
    }
    println(fmt::format("Service status: {}", *status));
    return 0;
  }
  if (command == "debug") {
    return debugCommand(control, rest, "Service installed successfully, now running in debug mode");
  }
  if (command == "logs") {
    if (auto st = watchLogFile(nullptr); !st) {
      println(fmt::format("Failed to watch log file: {}", st.error()));
      return 1;
    }
    return 0;
  }
  if (command == "config") {
    control.showServiceConfig();
    return 0;
  }
  // Passes all of args and not rest: here the first word is itself a daemon flag. For "--mtu
  // 1400", rest would hold just "1400".
  return debugCommand(control, args, "Service installed successfully, now running");
}

}  // namespace norvan::daemon
