// Outside input of the desktop program: the daemon's replies (HTTP framing and the status
// document the poll reads), the page's call messages, command-line deep links, the kernel's
// lock table and the user's mimeapps.list. The first byte chooses the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/app.h"
#include "desktop/core/bridge.h"
#include "desktop/core/http_proxy.h"
#include "desktop/core/local_http.h"
#include "desktop/core/lock_holders.h"
#include "desktop/core/url_scheme.h"

using namespace norvan;
using namespace norvan::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto reply = ParseLocalReply(input);
      if (reply && reply->body.size() > kMaxReplyBodyBytes) __builtin_trap();
      break;
    }
    case 1: {
      // A status document as the poll reads it.
      if (auto doc = websocket::ParseJson(input)) {
        (void)DetectAuthEvent(*doc);
        auto word = TrayStatusFor(*doc);
        if (word != "Connected" && word != "Registering" && word != "Error" && word != "Disconnected") {
          __builtin_trap();
        }
        (void)GoValueText(*doc);
      }
      break;
    }
    case 2:
      (void)ParseCall(input);
      break;
    case 3:
      if (auto link = NormalizeDeepLink(input); link && link->size() > input.size()) __builtin_trap();
      break;
    case 4:
      (void)LockHolders(input, 0, 0x1a, 5678);
      break;
    case 5: {
      std::string once = SetDefaultApplication(input, "x-scheme-handler/norvan", "norvan-desktop.desktop");
      // Setting it again changes nothing.
      if (SetDefaultApplication(once, "x-scheme-handler/norvan", "norvan-desktop.desktop") != once) __builtin_trap();
      (void)DesktopEntry(input);
      break;
    }
  }
  return 0;
}
