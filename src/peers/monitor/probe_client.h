// The probe client of one site: probes the site's responder through the tunnel at an
// adaptive interval (probe_schedule.h) and reports the site's WireGuard connection status
// through a callback. The connection is dialled on demand through the monitor's stack.
//
// No client owns a thread: every client of a monitor is driven by the monitor's one
// ProbeScheduler, which waits for the earliest due probe or retry of any client, or for a
// datagram on any of their connections, and advances the clients that are due. With
// hundreds of sites the monitor thus costs one sleeping thread, not one per site.
//
// Threads: the operations may be called from any thread; the scheduler's thread runs the
// probes and the callbacks. mu_ guards the client's state; it is held only for short,
// non-blocking steps (a send and non-blocking reads on the userspace stack), never while
// the callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "peers/monitor/probe.h"
#include "peers/monitor/probe_schedule.h"

namespace norvan::peers::monitor {

// A datagram connection to one responder, as the probe client needs it.
class ProbeConn {
 public:
  virtual ~ProbeConn() = default;
  virtual Status Write(std::span<const uint8_t> datagram) = 0;
  // The next queued datagram's length (copied into buf), nullopt when none is queued; an
  // error when the connection is closed.
  virtual Result<std::optional<std::size_t>> TryRead(std::span<uint8_t> buf) = 0;
  // `signal` is notified when a datagram arrives.
  virtual void Watch(const std::shared_ptr<Signal>& signal) = 0;
  // Idempotent.
  virtual void Close() = 0;
};

// Makes a connection to "host:port". Errors are reported as the probe's failure.
using Dialer = std::function<Result<std::unique_ptr<ProbeConn>>(const std::string& address)>;

class ProbeScheduler;

class ProbeClient : public std::enable_shared_from_this<ProbeClient> {
 public:
  using Callback = std::function<void(const ConnectionStatus& status)>;

  static std::shared_ptr<ProbeClient> New(std::string serverAddr, Dialer dialer,
                                          std::shared_ptr<ProbeScheduler> scheduler, ProbeSettings settings = {},
                                          ProbeIntervals defaults = {});
  ~ProbeClient();
  ProbeClient(const ProbeClient&) = delete;
  ProbeClient& operator=(const ProbeClient&) = delete;

  // Dials when needed (a failure is returned and nothing starts) and starts probing; the
  // first probe comes one minimum interval later and is reported whatever its result.
  // Running already: logs "Monitor already running" and succeeds.
  Status StartMonitor(Callback callback);
  void StopMonitor();
  // StopMonitor, then drops the connection.
  void Close();
  // Drops the connection; the next probe dials the new address. A probe under way is
  // abandoned without a result.
  void UpdateServerAddr(std::string address);
  std::string ServerAddr() const;
  // New interval bounds; a running client restarts its interval at `min`.
  void SetPacketInterval(Duration min, Duration max);
  void ResetPacketInterval();
  Duration CurrentInterval() const;

  // ---- for the scheduler ----
  struct PollResult {
    std::optional<MonoTime> wakeAt;           // when to poll again at the latest
    std::optional<ConnectionStatus> report;   // to give the callback
    Callback callback;
  };
  // Advances the client to `now`: starts a due probe, takes datagrams, handles time-outs.
  PollResult Poll(MonoTime now, WallTime wallNow);

 private:
  ProbeClient(std::string serverAddr, Dialer dialer, std::shared_ptr<ProbeScheduler> scheduler,
              ProbeSettings settings, ProbeIntervals defaults);
  Status ensureConnLocked();
  void closeConnLocked();
  PollResult runLocked(ProbeExchange::Step step, MonoTime now, WallTime wallNow);
  PollResult finishLocked(bool success, Duration rtt, MonoTime now);

  const Dialer dialer_;
  const std::shared_ptr<ProbeScheduler> scheduler_;
  const ProbeSettings settings_;
  const ProbeIntervals defaults_;

  mutable std::mutex mu_;
  std::string serverAddr_;
  std::unique_ptr<ProbeConn> conn_;
  bool running_ = false;
  Callback callback_;
  Duration minInterval_;
  Duration maxInterval_;
  Duration packetInterval_;  // the last minimum set, kept for reference
  bool updatePending_ = false;
  ProbeSchedule schedule_;
  MonoTime nextProbeAt_{};
  std::optional<ProbeExchange> exchange_;
};

// Drives every probe client of a monitor on one thread.
class ProbeScheduler : public std::enable_shared_from_this<ProbeScheduler> {
 public:
  static std::shared_ptr<ProbeScheduler> New();
  // Stops the thread (see Stop).
  ~ProbeScheduler();
  ProbeScheduler(const ProbeScheduler&) = delete;
  ProbeScheduler& operator=(const ProbeScheduler&) = delete;

  void Add(std::shared_ptr<ProbeClient> client);
  void Remove(const ProbeClient* client);
  // Something changed (a client started, its settings changed, a datagram came): poll now.
  void Wake() { signal_->Notify(); }
  const std::shared_ptr<Signal>& WakeSignal() const { return signal_; }
  // Ends the thread and forgets the clients; a callback under way finishes first. Must not
  // be called from a callback.
  void Stop();

 private:
  ProbeScheduler();
  void run(const std::stop_token& stop);

  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::mutex mu_;
  std::vector<std::shared_ptr<ProbeClient>> clients_;
  std::jthread thread_;
};

}  // namespace norvan::peers::monitor
