// A deliberately plain HTTP/1.1 client for the API tests: raw requests over a Unix or TCP
// socket, one connection each, replies read to the end. It shares no code with the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "base/unique_fd.h"
#include "platform/local_socket.h"

namespace norvan::api::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// "unix:/path" or "tcp:127.0.0.1:port".
inline Result<UniqueFd> Dial(const std::string& where) {
  if (where.starts_with("unix:")) return platform::DialLocal(where.substr(5));
  auto ap = AddrPort::Parse(where.substr(4));
  if (!ap) return Fail("bad address " + where);
  sockaddr_storage sa{};
  unsigned len = ap->addr.ToSockaddr(ap->port, &sa);
  UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return Fail(ErrnoError("connect", errno));
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline Reply Parse(const std::string& raw) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends `raw` as it stands and reads the reply until the server closes.
inline Reply Exchange(const std::string& where, std::string_view raw) {
  auto fd = Dial(where);
  if (!fd) return {};
  if (!SendAll(fd->get(), raw)) return {};
  return Parse(ReadAll(fd->get()));
}

inline std::string FormatRequest(std::string_view method, std::string_view target,
                                 std::string_view body = {}, std::string_view extra = {},
                                 std::string_view host = "localhost") {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += std::string(extra) + "\r\n" + std::string(body);
  return req;
}

// Over TCP the Host header names the address connected to, as clients write it.
inline Reply Do(const std::string& where, std::string_view method, std::string_view target,
                std::string_view body = {}) {
  std::string_view host = where.starts_with("tcp:") ? std::string_view(where).substr(4) : "localhost";
  return Exchange(where, FormatRequest(method, target, body, {}, host));
}

}  // namespace norvan::api::testing
