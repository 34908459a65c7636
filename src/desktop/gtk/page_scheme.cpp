/*
 * Answers the web view's requests for the program's own scheme from the files compiled into it.
 * RegisterPageScheme installs serve as the handler on a WebKit context; serve checks the URI with
 * IsPageURI, maps its path to a resource name and replies with the bytes, a type from
 * ContentTypeFor and the response headers. A refused or unknown request ends in fail instead.
 * Nothing is kept between requests, so their order does not matter.
 */
#include "desktop/gtk/page_scheme.h"

#include <gio/gio.h>

#include <string>

namespace norvan::desktop::gtk {

namespace {

// Scripts only from the page itself (the program's bridge script is injected by WebKit, not
// loaded); no frames, plugins or base changes. Pictures may come from anywhere: the control
// server's branding logo is an outside URL.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src * data: blob:; "
    "font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";

// An error still has to finish the request, or the page would go on waiting for it. WebKit does
// not take over the GError, so it is freed here.
void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  if (const char* uri = webkit_uri_scheme_request_get_uri(request); !IsPageURI(uri ? uri : "")) {
    fail(request, G_IO_ERROR_PERMISSION_DENIED, "not the program's page");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Matches ".." anywhere, so a file name such as /a..b.js is refused too.
  if (path.find("..") != std::string::npos) {
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string resource = std::string(kPageResourceRoot) + path;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string type(ContentTypeFor(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds its own reference to the stream, and the stream one to the bytes, so the
  // local references can go while WebKit is still reading.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void RegisterPageScheme(WebKitWebContext* context) {
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool IsPageURI(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The match is case-sensitive: /logo.png gives image/png, while /logo.PNG or a name without an
// extension falls through to application/octet-stream.
std::string_view ContentTypeFor(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

}  // namespace norvan::desktop::gtk
