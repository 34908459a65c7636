/*
 * Builds two texts and touches no file: a desktop entry whose Exec line passes the link to the
 * program, and a mimeapps.list with one default handler set. The second works line by line,
 * copying what it does not change, and writes its entry exactly once.
 */
#include "desktop/core/url_scheme.h"

#include <vector>

#include <fmt/format.h>

namespace norvan::desktop {

namespace {

// An Exec argument: inside double quotes, ", `, $ and \ are escaped with a backslash; the
// key's value is then a string value whose own escaping doubles every backslash; and field
// codes make % special, so it is doubled.
std::string quoteExecArgument(std::string_view arg) {
  // Example: a$b is first quoted as "a\$b" and then stored as "a\\$b"; a single backslash ends up
  // as four, and 5% as 5%%.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The views point into `text`, which must outlive them. A final line break adds no empty line:
// "a\nb\n" gives a and b, while "a\n\nb" keeps the blank one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> DesktopEntry(std::string_view executable) {
  // A line break in the path would end the Exec line and let the rest be read as further keys.
  if (executable.find_first_of("\r\n") != std::string_view::npos || executable.empty()) {
    return Fail("executable path cannot be written as a desktop entry");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Norvan\n"
      "Name[zh_CN]=Norvan 零信任客户端\n"
      "Comment=Zero-trust network access client\n"
      "Exec={} %u\n"
      "Icon=norvan-desktop\n"
      "Terminal=false\n"
      "Categories=Network;\n"
      "MimeType=x-scheme-handler/{};\n"
      "StartupWMClass=norvan-desktop\n",
      quoteExecArgument(executable), kURLScheme);
}

std::string SetDefaultApplication(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId) {
  const std::string entry = fmt::format("{}={}", mimeType, desktopId);
  std::vector<std::string> out;
  // A group's own lines end before the blank lines that separate it from what follows.
  auto appendToGroup = [&] {
    // The walk back stops at the group's header at the latest, since that is not blank. With
    // header, "a=b" and a blank line, the entry goes in at index 2, before the blank.
    std::size_t at = out.size();
    while (at > 0 && trim(out[at - 1]).empty()) --at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), entry);
  };
  bool inDefaults = false, sawDefaults = false, written = false;
  for (std::string_view line : splitLines(mimeapps)) {
    std::string_view t = trim(line);
    if (t.starts_with('[')) {
      // Must run before the next header is added to `out`, or the entry would land in the wrong
      // group.
      if (inDefaults && !written) {
        appendToGroup();
        written = true;
      }
      inDefaults = t == "[Default Applications]";
      sawDefaults = sawDefaults || inDefaults;
      out.emplace_back(line);
      continue;
    }
    if (inDefaults) {
      auto eq = t.find('=');
      if (eq != std::string_view::npos && trim(t.substr(0, eq)) == mimeType) {
        // The first match is replaced in place; later duplicates are dropped, also those in a
        // repeated group.
        if (!written) out.push_back(entry);
        written = true;
        continue;
      }
    }
    out.emplace_back(line);
  }
  if (!written && sawDefaults) {
    appendToGroup();  // the group was the last one
  } else if (!written) {
    // No such group yet: it is added at the end, after one blank line unless the text is empty or
    // already ends in one.
    if (!out.empty() && !trim(out.back()).empty()) out.emplace_back("");
    out.emplace_back("[Default Applications]");
    out.push_back(entry);
  }
  std::string text;
  for (const auto& l : out) {
    text += l;
    text += '\n';
  }
  return text;
}

}  // namespace norvan::desktop
