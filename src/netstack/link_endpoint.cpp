/*
 * Passes inbound packets straight to the attached dispatcher and outbound ones through a queue.
 * mu_ covers only the inbound side, so a stack that answers a packet during InjectInbound can
 * queue the reply without taking mu_ again.
 */
#include "netstack/link_endpoint.h"

#include <mutex>

namespace norvan::netstack {

LinkEndpoint::LinkEndpoint(Options options) : options_(options), outbound_(options.queueLen) {}

bool LinkEndpoint::InjectInbound(std::span<const uint8_t> packet) {
  std::shared_lock lock(mu_);
  if (closed_ || dispatcher_ == nullptr) return false;
  return dispatcher_->DeliverInbound(packet);
}

std::optional<std::vector<uint8_t>> LinkEndpoint::ReadOutbound(const ContextPtr& ctx) {
  return outbound_.Recv(ctx);
}

std::optional<std::vector<uint8_t>> LinkEndpoint::TryReadOutbound() { return outbound_.TryRecv(); }

std::size_t LinkEndpoint::DrainOutbound() {
  std::size_t n = 0;
  while (outbound_.TryRecv()) ++n;
  return n;
}

void LinkEndpoint::Close() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  outbound_.Close();
}

bool LinkEndpoint::Attach(PacketDispatcher* dispatcher) {
  std::unique_lock lock(mu_);
  if (closed_ || dispatcher_ != nullptr) return false;
  dispatcher_ = dispatcher;
  return true;
}

void LinkEndpoint::Detach(PacketDispatcher* dispatcher) {
  std::unique_lock lock(mu_);
  // A caller that is not the attached dispatcher changes nothing, but still waits for packets in
  // progress.
  if (dispatcher_ == dispatcher) dispatcher_ = nullptr;
}

}  // namespace norvan::netstack
