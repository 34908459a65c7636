// The norvan:// scheme's registration texts on Linux (the Windows registration writes
// registry values directly): the desktop entry that opens the program with the link as its
// argument, and the default-handler line in the user's mimeapps.list.
//
// Threads: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvan::desktop {

inline constexpr std::string_view kURLScheme = "norvan";
inline constexpr std::string_view kDesktopFileId = "norvan-desktop.desktop";

// The desktop entry for `executable`, with the path quoted as the Desktop Entry
// Specification's Exec key wants it. Errors for paths no Exec line can hold (line ends).
Result<std::string> DesktopEntry(std::string_view executable);

// `mimeapps` (the current text of a mimeapps.list, possibly empty) with `mimeType` mapped to
// `desktopId` in its [Default Applications] group; other lines stay as they are.
std::string SetDefaultApplication(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId);

}  // namespace norvan::desktop
