// The page's calls into the App: one table of bound methods with their parameter kinds, and
// the dispatch of a call message from the page. Calls with the wrong number or kinds of
// arguments are refused with a message that names the method; nothing a page sends can make
// a method run with arguments it does not expect.
//
// Threads: Dispatch runs on a page call's task; the table is immutable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app.h"

namespace norvan::desktop {

enum class ParamKind {
  Map,   // an object; null stands for "none given"
  Text,  // a string
  Bool,  // true or false
};

struct BoundMethod {
  std::string_view name;
  std::vector<ParamKind> params;
  // Called with arguments already checked against `params`; the result goes to the page
  // (null for methods without one).
  std::function<Result<Json>(App&, const Json& args)> call;
};

// Every bound method, in the order the page's bridge object lists them.
const std::vector<BoundMethod>& BoundMethods();

// The bound method `method` if `args` (a JSON array) fits its parameters. Errors:
// "unknown method \"X\"", "X: expected N arguments, got M", "X: argument N must be text,
// got number".
Result<const BoundMethod*> CheckCall(std::string_view method, const Json& args);

// CheckCall, then the method; its own errors come back as they are.
Result<Json> CallBound(App& app, std::string_view method, const Json& args);

// A call message from the page: {"method": "<name>", "args": [...]} as JSON text, at most
// kMaxCallBytes long, decoded and checked (errors "malformed call: ..." and CheckCall's).
inline constexpr std::size_t kMaxCallBytes = 16 * 1024 * 1024;
struct PageCall {
  const BoundMethod* method;
  Json args;
};
Result<PageCall> ParseCall(std::string_view message);

// ParseCall, then the method.
Result<Json> Dispatch(App& app, std::string_view message);

}  // namespace norvan::desktop
