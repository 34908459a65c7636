// The operators' group: local users in it may drive the daemon through its local API (on
// Linux; the Windows pipe admits every local user by its security descriptor).
// `norvan-client install` creates the group when it is missing.
//
// Threads: any; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::platform {

inline constexpr std::string_view kOperatorsGroup = "norvan";

// Makes sure the local group `name` exists, creating it as a system group when it is
// missing. Windows has nothing to create: who may open the API's pipe is decided by the
// pipe's security descriptor, not by a group. Error: "failed to create group norvan: ...".
Status EnsureSystemGroup(std::string_view name);

// The id of the local group `name`, or nullopt when there is none. Linux only (the local
// socket's credential check); Windows has no use for it and no backend.
std::optional<uint32_t> LookupGroupID(std::string_view name);

}  // namespace norvan::platform
