#include "gojson/go_json.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json_depth.h"

namespace norvan::gojson {
namespace {

// The parser's DOM builder with its error hook replaced, so that hostile input costs no
// exception and still yields the parser's message.
struct Builder : nlohmann::detail::json_sax_dom_parser<Json> {
  explicit Builder(Json& j) : json_sax_dom_parser(j, /*allow_exceptions=*/false) {}
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;
};

// Collects the first JSON value of a body into a document and remembers where a syntax
// error happened, so that the error can be told in the words clients know.
struct FirstValueParser : nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit FirstValueParser(Json& out) : Base(out, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& ex) {
    failed = true;
    errorByte = position;
    token = lastToken;
    what = ex.what();
    return false;
  }

  bool failed = false;
  std::size_t errorByte = 0;  // 1-based index of the byte that broke the syntax
  std::string token;  // the token read so far when the error happened
  std::string what;
};

// 'x', or the escaped form for bytes that are not printable.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = gofmt::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Where in the grammar the parser was, in the phrases clients know.
std::string syntaxContext(const std::string& what, const std::string& token) {
  if (what.find("invalid literal") != std::string::npos && token.size() >= 2) {
    for (std::string_view literal : {"true", "false", "null"}) {
      if (token[0] == literal[0] && token.size() <= literal.size()) {
        return fmt::format("in literal {} (expecting {})", literal,
                           quoteChar(static_cast<unsigned char>(literal[token.size() - 1])));
      }
    }
  }
  if (what.find("invalid string") != std::string::npos) return "in string literal";
  if (what.find("invalid number") != std::string::npos) return "in numeric literal";
  if (what.find("while parsing object key") != std::string::npos)
    return "looking for beginning of object key string";
  if (what.find("while parsing object separator") != std::string::npos) return "after object key";
  if (what.find("while parsing object") != std::string::npos)
    return "after object key:value pair";
  if (what.find("while parsing array") != std::string::npos) return "after array element";
  return "looking for beginning of value";
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return Fail(st.error());
  Json j;
  Builder builder(j);
  if (!Json::sax_parse(text, &builder)) return Fail(builder.message.empty() ? "invalid JSON" : builder.message);
  return j;
}

Result<Json> ParseFile(std::string_view text) {
  if (auto st = CheckJsonDepth(text); !st) return Fail(st.error());
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // nlohmann counts bytes from 1 and points past the end when the input ran out.
    if (e.byte == 0 || e.byte > text.size()) return Fail("unexpected end of JSON input");
    auto c = static_cast<unsigned char>(text[e.byte - 1]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("'\\x{:02x}'", c);
    return Failf("invalid character {} at offset {}", shown, e.byte - 1);
  } catch (const Json::out_of_range& e) {
    // A number beyond a double's range; nlohmann says "number overflow parsing '<text>'".
    std::string_view what = e.what();
    auto open = what.find('\'');
    auto close = what.rfind('\'');
    std::string number = open != std::string_view::npos && close > open ? std::string(what.substr(open + 1, close - open - 1)) : "";
    return Failf("number {} out of range", number);
  } catch (const Json::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
}

Result<Json> ParseFirstValue(std::string_view body) {
  // Decoding, logging and the tunnel client's conversions recurse through the document.
  if (auto st = CheckJsonDepth(body); !st) return Fail(st.error());
  Json doc;
  FirstValueParser sax(doc);
  Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  if (!sax.failed) return doc;
  bool onlySpace = std::all_of(body.begin(), body.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  if (onlySpace) return Fail(ErrEOF());
  if (sax.errorByte == 0 || sax.errorByte > body.size()) return Fail("unexpected EOF");
  unsigned char bad = static_cast<unsigned char>(body[sax.errorByte - 1]);
  return Failf("invalid character {} {}", quoteChar(bad), syntaxContext(sax.what, sax.token));
}

}  // namespace norvan::gojson
