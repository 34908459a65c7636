// The program's build configuration document (src/desktop/build_config.json), compiled in.
#pragma once

#include <string_view>

namespace norvan::desktop {

extern const std::string_view kBuildConfig;

}  // namespace norvan::desktop
