/*
 * Turns a message from the page into a call on the App: the text is parsed, the method name looked
 * up in a fixed table, and the arguments checked for number and kind before the bound function
 * runs. A refusal or a std::exception becomes an error result. A method needs an entry in the
 * table to be callable through here. Dispatch takes raw text and CallBound a name with a parsed
 * list; both end in invoke.
 */
#include "desktop/core/bridge.h"

#include <exception>

namespace norvan::desktop {

namespace {

using K = ParamKind;

// A map argument may be null, and the App takes that as not given.
std::optional<Json> optionalMap(const Json& v) { return v.is_null() ? std::nullopt : std::optional<Json>(v); }

Result<Json> none() { return Json(nullptr); }

// The functions index x and convert its items without a test, so they may run only after CheckCall
// has matched the list with the kinds given here. A change of parameters must change both kinds
// and indexes. The vector is const, which keeps the pointers CheckCall hands out valid.
const std::vector<BoundMethod> kMethods = {
    {"GetStatus", {}, [](App& a, const Json&) { return a.GetStatus(); }},
    {"EnsureDaemon", {}, [](App& a, const Json&) -> Result<Json> { return a.EnsureDaemon(); }},
    {"StartTunnel", {K::Map}, [](App& a, const Json& x) { return a.StartTunnel(optionalMap(x[0])); }},
    {"StopTunnel", {}, [](App& a, const Json&) { return a.StopTunnel(); }},
    {"UpdateMetadata", {K::Map, K::Map},
     [](App& a, const Json& x) { return a.UpdateMetadata(optionalMap(x[0]), optionalMap(x[1])); }},
    {"UpdateUserToken", {K::Text}, [](App& a, const Json& x) { return a.UpdateUserToken(x[0].get<std::string>()); }},
    {"GetDiagnostics", {}, [](App& a, const Json&) { return a.GetDiagnostics(); }},
    {"GetRoutingRules", {}, [](App& a, const Json&) { return a.GetRoutingRules(); }},
    {"GetLogs", {}, [](App& a, const Json&) -> Result<Json> { return a.GetLogs(); }},
    {"ClearLogs", {},
     [](App& a, const Json&) -> Result<Json> {
       // The table wants a Result of Json, so the Result of bool is unpacked by hand and its error
       // passed on.
       auto r = a.ClearLogs();
       if (!r) return Fail(r.error());
       return Json(*r);
     }},
    {"ExportLogs", {}, [](App& a, const Json&) -> Result<Json> { return Json(a.ExportLogs()); }},
    {"GetAutoLaunch", {}, [](App& a, const Json&) -> Result<Json> { return Json(a.GetAutoLaunch()); }},
    {"SetAutoLaunch", {K::Bool}, [](App& a, const Json& x) -> Result<Json> { return Json(a.SetAutoLaunch(x[0].get<bool>())); }},
    {"OpenExternal", {K::Text},
     [](App& a, const Json& x) -> Result<Json> { return Json(a.OpenExternal(x[0].get<std::string>())); }},
    {"GetDeviceInfo", {}, [](App& a, const Json&) -> Result<Json> { return a.GetDeviceInfo(); }},
    {"HttpRequest", {K::Map}, [](App& a, const Json& x) { return a.HttpRequest(x[0].is_null() ? Json::object() : x[0]); }},
    {"HandleAuthDeepLink", {K::Text},
     [](App& a, const Json& x) {
       a.HandleAuthDeepLink(x[0].get<std::string>());
       return none();
     }},
    {"GetPendingAuthCallback", {}, [](App& a, const Json&) -> Result<Json> { return Json(a.GetPendingAuthCallback()); }},
    {"SetWindowVisible", {K::Bool},
     [](App& a, const Json& x) {
       a.SetWindowVisible(x[0].get<bool>());
       return none();
     }},
    {"ShowMainWindow", {},
     [](App& a, const Json&) {
       a.ShowMainWindow();
       return none();
     }},
    {"HideTrayWindow", {},
     [](App& a, const Json&) {
       a.HideTrayWindow();
       return none();
     }},
    {"ToggleWindow", {},
     [](App& a, const Json&) {
       a.ToggleWindow();
       return none();
     }},
    {"FocusWindow", {}, [](App& a, const Json&) -> Result<Json> { return Json(a.FocusWindow()); }},
    {"OpenPreferences", {K::Text},
     [](App& a, const Json& x) {
       a.OpenPreferences(x[0].get<std::string>());
       return none();
     }},
    {"QuitApp", {},
     [](App& a, const Json&) {
       a.QuitApp();
       return none();
     }},
};

std::string_view kindName(ParamKind k) {
  switch (k) {
    case ParamKind::Map: return "an object";
    case ParamKind::Text: return "text";
    case ParamKind::Bool: return "true or false";
  }
  return "";
}

std::string_view jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    // The JSON library has separate types for signed, unsigned and floating numbers; all three end
    // here.
    default: return "a number";
  }
}

// Only a map may be null; for text or a boolean null is refused, so the conversions in the table
// meet the type they expect.
bool fits(ParamKind k, const Json& v) {
  switch (k) {
    case ParamKind::Map: return v.is_object() || v.is_null();
    case ParamKind::Text: return v.is_string();
    case ParamKind::Bool: return v.is_boolean();
  }
  return false;
}

}  // namespace

const std::vector<BoundMethod>& BoundMethods() { return kMethods; }

// The first mismatch is reported. One argument for UpdateMetadata, which has two kinds, gives
// "UpdateMetadata: expected 2 arguments, got 1". On success the pointer leads into the table and
// is not null.
Result<const BoundMethod*> CheckCall(std::string_view method, const Json& args) {
  const BoundMethod* bound = nullptr;
  for (const auto& m : kMethods) {
    if (m.name == method) bound = &m;
  }
  if (bound == nullptr) return Failf("unknown method \"{}\"", method);
  if (!args.is_array()) return Failf("{}: arguments must be a list", method);
  if (args.size() != bound->params.size()) {
    return Failf("{}: expected {} argument{}, got {}", method, bound->params.size(),
                 bound->params.size() == 1 ? "" : "s", args.size());
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!fits(bound->params[i], args[i])) {
      // Positions count from 1: text given to SetAutoLaunch reads "SetAutoLaunch: argument 1 must
      // be true or false, got text".
      return Failf("{}: argument {} must be {}, got {}", method, i + 1, kindName(bound->params[i]), jsonKind(args[i]));
    }
  }
  return bound;
}

namespace {

Result<Json> invoke(App& app, const BoundMethod& method, const Json& args) {
  // A fault in a method must reach the page as a refused call, not end the program.
  try {
    return method.call(app, args);
  } catch (const std::exception& e) {
    return Failf("{}: internal error: {}", method.name, e.what());
  }
}

}  // namespace

Result<Json> CallBound(App& app, std::string_view method, const Json& args) {
  auto bound = CheckCall(method, args);
  if (!bound) return Fail(bound.error());
  return invoke(app, **bound, args);
}

Result<PageCall> ParseCall(std::string_view message) {
  // Tested before parsing, so an oversized message costs no parse; exactly kMaxCallBytes still
  // passes.
  if (message.size() > kMaxCallBytes) return Failf("call larger than {} bytes", kMaxCallBytes);
  auto call = websocket::ParseJson(message);
  if (!call) return Fail(Error::Wrap("malformed call", call.error()));
  if (!call->is_object()) return Fail("malformed call: not an object");
  auto method = call->find("method");
  if (method == call->end() || !method->is_string()) return Fail("malformed call: no method name");
  auto args = call->find("args");
  // A missing args member means an empty list, which suits methods without parameters. An explicit
  // null is kept and refused by CheckCall as not a list.
  Json list = args == call->end() ? Json::array() : std::move(*args);
  auto bound = CheckCall(method->get<std::string>(), list);
  if (!bound) return Fail(bound.error());
  return PageCall{*bound, std::move(list)};
}

Result<Json> Dispatch(App& app, std::string_view message) {
  auto call = ParseCall(message);
  if (!call) return Fail(call.error());
  // ParseCall has already checked the arguments, so CallBound, which would check them again, is
  // bypassed.
  return invoke(app, *call->method, call->args);
}

}  // namespace norvan::desktop
