// The page's files, compiled into the program as a GResource, served to the web view through
// the program's own URI scheme. Only this origin gets the bridge; the scheme counts as secure
// so the page has the web crypto API (the sign-in's PKCE) and its local storage.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

namespace norvan::desktop::gtk {

inline constexpr std::string_view kPageScheme = "norvan-app";
inline constexpr std::string_view kPageOrigin = "norvan-app://app";
inline constexpr std::string_view kPageURL = "norvan-app://app/index.html";
// Where the page's files live in the program's resources.
inline constexpr std::string_view kPageResourceRoot = "/com/norvan/desktop/page";

void RegisterPageScheme(WebKitWebContext* context);
// Whether `uri` is a document of the program's own page.
bool IsPageURI(std::string_view uri);
// The content type for a file name by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace norvan::desktop::gtk
