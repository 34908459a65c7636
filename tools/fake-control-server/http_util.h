// Small HTTP helpers shared by the fake control server, its admin endpoint and the proxy.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace norvan::fakecontrol {

namespace http = boost::beast::http;

// Percent-decoding with "+" as a space, as query strings use it.
std::string QueryUnescape(std::string_view s);
// "a=1&b=x+y" -> {a: "1", b: "x y"}; a repeated name keeps its last value.
std::map<std::string, std::string> ParseQuery(std::string_view query);

template <class Request>
http::response<http::string_body> TextResponse(const Request& req, int status, std::string body,
                                               std::string_view contentType = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

template <class Request>
http::response<http::string_body> JsonResponse(const Request& req, int status, std::string body) {
  return TextResponse(req, status, std::move(body), "application/json");
}

}  // namespace norvan::fakecontrol
