// A plain TCP server on the loopback address that records each HTTP request it reads and
// answers with scripted bytes: enough of a server for the tests of HTTP clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace norvan::testing {

// Answers each connection with the next scripted reply (the last one again when they run out).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t n = 0; !stop_; ++n) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string req;
      char buf[4096];
      while (true) {
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = req.find("Content-Length: ");
          std::size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= end + 4 + want) break;
        }
        ssize_t r = ::recv(c.get(), buf, sizeof(buf), 0);
        if (r <= 0) break;
        req.append(buf, static_cast<std::size_t>(r));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const std::string& reply = replies_[std::min(n, replies_.size() - 1)];
      // An empty reply stands for a server that takes the request and says nothing.
      if (reply.empty()) std::this_thread::sleep_for(std::chrono::seconds(2));
      ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::vector<std::string> replies_;
  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

inline std::string reply(const std::string& statusLine, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

}  // namespace norvan::testing
