// Windows has no operators' group to create: the local API's pipe carries a security
// descriptor that lets every local user connect (the desktop runs as the user, the daemon as
// LocalSystem), and that descriptor, not a group, decides who may drive the daemon.
#include "platform/groups.h"

namespace norvan::platform {

Status EnsureSystemGroup(std::string_view) { return {}; }

}  // namespace norvan::platform
