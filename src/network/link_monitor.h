// Watches the host's network under the tunnel: links going up or down, addresses coming and
// going, default routes changing. A laptop that moves to another network or wakes from sleep
// shows these changes; the tunnel client answers them by rebinding its UDP socket, as it
// does for a rebind request of the local API, so the tunnel recovers by itself.
//
// The tunnel's own interface is left out (the tunnel adds its addresses and routes there
// all the time), as are the loopback interface and IPv6 link-local addresses. Changes that
// come in a burst (a link going down takes its addresses and routes with it) are reported
// once, after the network has been quiet for the debounce time, with every cause.
//
// Backends: rtnetlink's multicast groups on Linux (link_monitor_linux.cpp), the IP Helper
// change notifications on Windows (link_monitor_windows.cpp).
//
// Threads: the Linux backend reads on a thread of its own, the Windows one is called back on
// system threads; both report through one debouncer task that runs the callback. Close stops
// everything and waits for a callback under way; it must not be called from the callback.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace norvan::network {

// Gets the causes of one burst of changes, joined ("default route via 10.50.2.1 dev eth1
// added; link eth0 down").
using LinkChangeCallback = std::function<void(const std::string& causes)>;

struct LinkMonitorOptions {
  std::string ignoreInterface;  // the tunnel's interface
  Duration debounce = std::chrono::seconds(1);
};

// Collects the causes of a burst of changes until the network has been quiet for the
// debounce time. A plain value: its owner guards it and supplies the time.
class LinkChangeDebouncer {
 public:
  explicit LinkChangeDebouncer(Duration debounce) : debounce_(debounce) {}
  void Add(std::string cause, MonoTime now);
  // When the burst is due to be reported (nullopt: nothing pending).
  std::optional<MonoTime> Deadline() const;
  // The burst's causes if it is due, and forgets them.
  std::optional<std::string> TakeDue(MonoTime now);

 private:
  const Duration debounce_;
  std::vector<std::string> causes_;
  MonoTime last_{};
  // A burst that never quietens is still reported this long after it started.
  static constexpr int kMaxDebounces = 10;
  MonoTime first_{};
};

class LinkMonitor {
 public:
  // Starts watching. Errors come from the system (a socket, a subscription).
  static Result<std::unique_ptr<LinkMonitor>> Start(LinkMonitorOptions options, LinkChangeCallback onChange);
  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

  // Idempotent.
  void Close();

  // A change seen by the backend (any thread).
  void Report(std::string cause);

  struct Backend {
    virtual ~Backend() = default;
    virtual void Stop() = 0;
  };

 private:
  LinkMonitor(LinkMonitorOptions options, LinkChangeCallback onChange);
  void run();

  const LinkMonitorOptions options_;
  const LinkChangeCallback onChange_;
  std::mutex mu_;
  std::condition_variable cv_;
  LinkChangeDebouncer debouncer_;
  bool closed_ = false;
  std::unique_ptr<Backend> backend_;
  std::thread reporter_;
};

// The platform's backend: reports every change it sees to `monitor`.
Result<std::unique_ptr<LinkMonitor::Backend>> StartLinkBackend(const LinkMonitorOptions& options, LinkMonitor& monitor);

}  // namespace norvan::network
