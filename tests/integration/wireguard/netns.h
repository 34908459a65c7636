// Test scaffolding for root-only suites: network namespaces joined by a veth pair, programs
// started inside them, and shell commands whose output the tests read. Names carry the
// process id so that parallel runs never collide; everything is removed on destruction,
// also when an assertion fails.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace norvan::testing {

// Runs a shell command; its exit status.
inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs a shell command; its standard output.
inline std::string ShOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
  }
  return out;
}

// A unique short prefix for this test process: "nv" + a letter + the pid.
inline std::string UniquePrefix(char letter) { return std::string("nv") + letter + std::to_string(getpid()); }

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    Sh("ip netns add " + name_);
    Sh("ip -n " + name_ + " link set lo up");
  }
  ~Netns() { Sh("ip netns del " + name_ + " 2>/dev/null"); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  std::string Exec(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }
  int Run(const std::string& cmd) const { return Sh(Exec(cmd)); }
  std::string Output(const std::string& cmd) const { return ShOut(Exec(cmd)); }

 private:
  std::string name_;
};

// A veth pair between two namespaces, each end with an address.
inline void Link(const Netns& a, const std::string& ifA, const std::string& addrA, const Netns& b,
                 const std::string& ifB, const std::string& addrB) {
  Sh("ip link add " + ifA + " type veth peer name " + ifB);
  Sh("ip link set " + ifA + " netns " + a.name());
  Sh("ip link set " + ifB + " netns " + b.name());
  Sh("ip -n " + a.name() + " addr add " + addrA + " dev " + ifA);
  Sh("ip -n " + b.name() + " addr add " + addrB + " dev " + ifB);
  Sh("ip -n " + a.name() + " link set " + ifA + " up");
  Sh("ip -n " + b.name() + " link set " + ifB + " up");
}

// A program running inside a namespace until Stop or destruction.
class Program {
 public:
  Program(const Netns& ns, std::vector<std::string> argv, const std::string& logFile = "/dev/null") {
    std::vector<std::string> full = {"ip", "netns", "exec", ns.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = fork();
    if (pid_ == 0) {
      FILE* log = std::fopen(logFile.c_str(), "w");
      if (log != nullptr) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
      }
      std::vector<char*> args;
      for (auto& s : full) args.push_back(s.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Polls `ok` every 50 ms until it holds or `timeout` passes.
template <class F>
bool Eventually(F ok, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

}  // namespace norvan::testing
