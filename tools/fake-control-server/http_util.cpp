/*
 * Decodes URL query strings: the text is split at "&" and "=" first and each part is unescaped
 * afterwards, so an escaped "&" or "=" stays inside its name or value.
 */
#include "fake-control-server/http_util.h"

namespace norvan::fakecontrol {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // Two hex digits make one byte: "%4A" gives 4 * 16 + 10 = 74, the letter J. A "%" without
      // two hex digits behind it is copied as it stands.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = QueryUnescape(pair.substr(0, eq));
    // A pair without "=", such as "flag", is a name with an empty value.
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace norvan::fakecontrol
