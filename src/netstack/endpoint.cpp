/*
 * Gives each socket its datagram operations by pairing a receive queue with calls into the stack.
 * Binding, connecting and sending are passed on to the stack, which keeps the binding tables;
 * reads take datagrams from the queue that the stack fills. closed_ records that this endpoint was
 * closed, while the queue also closes when the whole stack does, so the blocking paths look at
 * both.
 */
#include "netstack/endpoint.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "netstack/stack.h"

namespace norvan::netstack {

DatagramEndpoint::DatagramEndpoint(std::shared_ptr<Stack> stack, uint8_t protocol, IPAddr::Family family)
    : stack_(std::move(stack)), state_(std::make_shared<detail::EndpointState>(protocol, family)) {
  static const uint8_t zeros[16] = {};
  state_->local.addr = family == IPAddr::Family::V4 ? IPAddr::FromV4Bytes(zeros) : IPAddr::FromV6Bytes(zeros);
}

DatagramEndpoint::~DatagramEndpoint() { Close(); }

void DatagramEndpoint::Close() {
  // exchange lets a single caller through, so an explicit Close followed by the destructor's
  // unbinds once.
  if (closed_.exchange(true)) return;
  stack_->unbind(state_);
  state_->rx.Close();
}

Status DatagramEndpoint::bind(const AddrPort& local) {
  if (closed_) return Fail(ErrClosed());
  return stack_->bind(state_, local);
}

Status DatagramEndpoint::connect(const AddrPort& remote) {
  if (closed_) return Fail(ErrClosed());
  return stack_->connect(state_, remote);
}

Result<std::size_t> DatagramEndpoint::send(std::span<const uint8_t> payload, const std::optional<AddrPort>& to) {
  if (closed_) return Fail(ErrClosed());
  return stack_->send(state_, payload, to);
}

void DatagramEndpoint::SetReadDeadline(std::optional<MonoTime> deadline) {
  int64_t ns = deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count() : 0;
  // 0 means "no deadline"; a deadline at the clock's epoch has long passed anyway.
  deadlineNs_.store(deadline && ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

bool DatagramEndpoint::WaitReadable(MonoTime deadline) {
  auto& rx = state_->rx;
  auto signal = std::make_shared<Signal>();
  rx.AddWatcher(signal);
  bool ready = false;
  for (;;) {
    // Read the generation before looking at the queue. A datagram that arrives between the look
    // and the wait then changes it, and WaitChange does not sleep through the arrival.
    uint64_t seen = signal->Generation();
    if (rx.Size() > 0 || rx.IsClosed()) {
      ready = true;
      break;
    }
    // A wait that ends without a change before the deadline just loops; at the deadline the queue
    // gets one last look.
    if (!signal->WaitChange(seen, deadline) && MonoClock::now() >= deadline) {
      ready = rx.Size() > 0;
      break;
    }
  }
  rx.RemoveWatcher(signal);
  return ready;
}

Result<ReadResult> DatagramEndpoint::ReadFrom(std::span<uint8_t> buf) {
  if (closed_) return Fail(ErrClosed());
  int64_t ns = deadlineNs_.load(std::memory_order_relaxed);
  auto dg = ns == 0 ? state_->rx.Recv() : state_->rx.RecvUntil(MonoTime(std::chrono::nanoseconds(ns)));
  if (!dg) {
    // An empty result has two causes, and the closed queue tells them apart: closed, or out of
    // time.
    if (state_->rx.IsClosed()) return Fail(ErrClosed());
    return Fail(ErrTimeout());
  }
  // The datagram has already left the queue, so what does not fit is lost: 100 bytes read into a
  // 60-byte buffer return n = 60.
  std::size_t n = std::min(buf.size(), dg->payload.size());
  if (n > 0) std::memcpy(buf.data(), dg->payload.data(), n);
  return ReadResult{n, dg->from};
}

std::optional<ReadResult> DatagramEndpoint::TryReadFrom(std::span<uint8_t> buf) {
  if (closed_) return std::nullopt;
  auto dg = state_->rx.TryRecv();
  if (!dg) return std::nullopt;
  std::size_t n = std::min(buf.size(), dg->payload.size());
  if (n > 0) std::memcpy(buf.data(), dg->payload.data(), n);
  return ReadResult{n, dg->from};
}

Result<std::size_t> DatagramEndpoint::Read(std::span<uint8_t> buf) {
  auto r = ReadFrom(buf);
  if (!r) return Fail(r.error());
  return r->n;
}

AddrPort DatagramEndpoint::LocalAddr() const {
  // bind and connect change the address under the stack's lock, so a copy is made under it too.
  std::shared_lock lock(stack_->mu_);
  return state_->local;
}

std::optional<AddrPort> DatagramEndpoint::RemoteAddr() const {
  std::shared_lock lock(stack_->mu_);
  return state_->remote;
}

}  // namespace norvan::netstack
