// The exit node pinger: while an exit node is connected, an ICMP echo request from the
// client's exit node tunnel address to the exit node's server address every 3 s, sent from
// the monitor's stack so that it travels through the exit node's WireGuard peer like the
// host's own traffic; the result goes to the local API. The stack holds the exit node
// tunnel address for this, and takes the echo replies with the identifiers in flight.
#include <array>

#include "base/gofmt.h"
#include "logger/logger.h"
#include "netstack/stack.h"
#include "packet/headers.h"
#include "peers/monitor/monitor.h"

namespace norvan::peers::monitor {
namespace {

// Attempts within one round: the first reply ends the round as connected, and only a third failure
// in a row reports the exit node as unreachable.
constexpr int kPingAttempts = 3;
constexpr std::string_view kPingData = "vezadezovi";
// The same in each request, so replies to different attempts can be told apart only by their
// identifier.
constexpr uint16_t kPingSequence = 1;

}  // namespace

// Swaps the running pinger for one with the new pair. Repeating the pair of a running pinger
// changes nothing. When only the server differs, the task restarts but the tunnel address stays
// registered in the stack.
void PeerMonitor::SetExitNode(const std::string& serverIP, const std::string& tunnelIP) {
  std::jthread previousTask;
  std::string previousTunnel;
  {
    std::lock_guard lock(exitNodeMu_);
    if (closing_) return;
    if (exitNodeTask_.joinable() && exitNodeServerIP_ == serverIP && exitNodeTunnelIP_ == tunnelIP) return;
    previousTunnel = exitNodeTunnelIP_;
    previousTask = std::move(exitNodeTask_);
    exitNodeServerIP_ = serverIP;
    exitNodeTunnelIP_ = tunnelIP;
  }
  // Joined without exitNodeMu_, because a ping in progress can hold the task for up to its
  // timeout. The old task must end before its source address is removed.
  if (previousTask.joinable()) {
    previousTask.request_stop();
    previousTask.join();
  }
  if (!previousTunnel.empty() && previousTunnel != tunnelIP) removeExitNodeAddress(previousTunnel);
  if (tunnelIP != previousTunnel) {
    // A refused address is only logged; the pinger still starts and its failing pings report the
    // exit node as not connected.
    if (auto st = addExitNodeAddress(tunnelIP); !st) {
      logger::Error("Failed to register exit node tunnel address {}: {}", tunnelIP, st.error());
    }
  }
  logger::Info("Started exit node connectivity monitor for {} (via {})", serverIP, tunnelIP);
  std::lock_guard lock(exitNodeMu_);
  // The lock was released during the join, so a close, a clear or another pair may have come in
  // between; this call then starts no task.
  if (closing_ || exitNodeServerIP_ != serverIP || exitNodeTunnelIP_ != tunnelIP) return;
  exitNodeTask_ = std::jthread(
      [this, serverIP, tunnelIP](const std::stop_token& stop) { runExitNodeMonitor(stop, serverIP, tunnelIP); });
}

void PeerMonitor::ClearExitNode() {
  std::jthread task;
  std::string tunnelIP;
  {
    std::lock_guard lock(exitNodeMu_);
    task = std::move(exitNodeTask_);
    // Emptying the stored address makes a second clear find nothing to remove.
    tunnelIP = std::exchange(exitNodeTunnelIP_, {});
    exitNodeServerIP_.clear();
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
  if (!tunnelIP.empty()) removeExitNodeAddress(tunnelIP);
  // Reported after the join, so that the ended task cannot send a late ping result over the
  // cleared state. It is sent even if no exit node was set.
  if (siteStatus_) siteStatus_->ExitNodeCleared();
  logger::Info("Stopped exit node connectivity monitor");
}

Status PeerMonitor::addExitNodeAddress(const std::string& tunnelIP) {
  if (!stack_) return Fail("netstack not initialized");
  auto ip = IPAddr::Parse(tunnelIP);
  if (!ip) return Failf("invalid tunnel IP: ParseAddr({}): unable to parse IP", gofmt::Quote(tunnelIP));
  return stack_->AddAddress(*ip);
}

void PeerMonitor::removeExitNodeAddress(const std::string& tunnelIP) {
  // Text that does not parse was refused by addExitNodeAddress too, so there is nothing to remove.
  auto ip = IPAddr::Parse(tunnelIP);
  if (!ip || !stack_) return;
  stack_->RemoveAddress(*ip);
}

void PeerMonitor::runExitNodeMonitor(const std::stop_token& stop, std::string serverIP, std::string tunnelIP) {
  MonoTime next = MonoClock::now();
  while (!stop.stop_requested()) {
    if (MonoClock::now() < next) {
      // Sleeps in slices of at most 50 ms so that a stop request is noticed soon, not after the
      // whole interval.
      std::this_thread::sleep_for(std::min<Duration>(next - MonoClock::now(), std::chrono::milliseconds(50)));
      continue;
    }
    // Counted from the start of the round: with a 3 s interval, a round that takes 2 s is followed
    // by a 1 s wait, and one longer than 3 s by the next round at once.
    next = MonoClock::now() + timings_.exitNodePingInterval;
    bool connected = false;
    Duration rtt{};
    for (int attempt = 1; attempt <= kPingAttempts; ++attempt) {
      auto r = pingExitNode(serverIP, tunnelIP, timings_.exitNodePingTimeout);
      if (r) {
        connected = true;
        rtt = *r;
        break;
      }
      logger::Debug("Exit node ping attempt {}/{} to {} failed: {}", attempt, kPingAttempts, serverIP, r.error());
      // A stopped task leaves without reporting, as its failed attempts say nothing final about
      // the exit node.
      if (stop.stop_requested()) return;
    }
    if (siteStatus_) siteStatus_->ExitNodeReached(connected, rtt, serverIP);
  }
}

Result<Duration> PeerMonitor::pingExitNode(const std::string& serverIP, const std::string& tunnelIP, Duration timeout) {
  if (!stack_ || closing_) return Fail("netstack not initialized");
  auto dst = IPAddr::Parse(serverIP);
  if (!dst) return Failf("invalid destination address: ParseAddr({}): unable to parse IP", gofmt::Quote(serverIP));
  auto src = IPAddr::Parse(tunnelIP);
  if (!src) return Failf("invalid local address: ParseAddr({}): unable to parse IP", gofmt::Quote(tunnelIP));

  auto ep = stack_->NewICMP();
  if (!ep) return Failf("failed to create ICMP endpoint: {}", ep.error());
  auto& icmp = **ep;
  if (auto st = icmp.Bind(src->Unmap(), 0); !st) return Failf("failed to bind ICMP endpoint: {}", st.error());
  uint16_t ident = icmp.LocalAddr().port;
  // Registered before the request is written, so that even an immediate reply is taken by the
  // stack. The guard below undoes it on every later return.
  stack_->TrackICMPIdent(ident);
  struct Untrack {
    MonitorStack* stack;
    uint16_t ident;
    ~Untrack() { stack->UntrackICMPIdent(ident); }
  } untrack{stack_.get(), ident};
  if (auto st = icmp.Connect(dst->Unmap()); !st) return Failf("failed to connect ICMP endpoint: {}", st.error());

  std::vector<uint8_t> request(packet::icmp::kHeaderLen + kPingData.size());
  request[packet::icmp::kType] = packet::icmp::kV4EchoRequest;  // the stack fills in the identifier and the checksum
  packet::Store16(request.data() + packet::icmp::kSequence, kPingSequence);
  std::copy(kPingData.begin(), kPingData.end(), request.begin() + packet::icmp::kHeaderLen);
  MonoTime sent = MonoClock::now();
  if (auto n = icmp.Write(request); !n) return Failf("failed to write ICMP echo request: {}", n.error());

  std::array<uint8_t, 1500> buf;
  // One fixed deadline for the whole wait: unrelated packets do not extend it.
  const MonoTime deadline = sent + timeout;
  while (MonoClock::now() < deadline) {
    if (!icmp.WaitReadable(deadline)) break;
    auto r = icmp.TryReadFrom(buf);
    if (!r) {
      if (icmp.Closed()) return Fail("netstack not initialized");
      continue;
    }
    // The length is checked first, since a shorter packet would leave header fields unwritten in
    // buf.
    if (r->n < packet::icmp::kHeaderLen || buf[packet::icmp::kType] != packet::icmp::kV4EchoReply) continue;
    uint16_t gotIdent = packet::Load16(buf.data() + packet::icmp::kIdentifier);
    uint16_t gotSeq = packet::Load16(buf.data() + packet::icmp::kSequence);
    if (gotIdent == ident && gotSeq == kPingSequence) return MonoClock::now() - sent;
  }
  return Failf("ping to {} timed out", serverIP);
}

}  // namespace norvan::peers::monitor
