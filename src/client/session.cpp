// A session's teardown: the control channel first, so that no new message arrives, then the
// gate, then the parts from the top of the stack to the bottom. Every step is skipped when
// its part is absent and logs its own failure; the later steps still run.
#include "client/session.h"

#include <unistd.h>

#include <utility>

#include "bind/shared_bind.h"
#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "peers/manager.h"
#include "websocket/client.h"
#include "wireguard/device/device.h"
#include "wireguard/uapi/uapi.h"

namespace norvan::client {

namespace {

void closeUnusedTunFd(uint32_t fd) {
  logger::Debug("Closing unused TUN file descriptor {}", fd);
  if (::close(static_cast<int>(fd)) != 0) {
    logger::Error("Failed to close TUN file descriptor: {}", ErrnoError("close", errno));
  } else {
    logger::Info("Closed unused TUN file descriptor");
  }
}

// The parts below the control channel, top to bottom. The engine and the DNS proxy borrow
// the middle device, so all three handles are kept until each has been closed.
void tearDownStack(SessionParts& parts, Session::Closed& closed) {
  if (parts.dnsOverride) {
    if (auto st = parts.dnsOverride->RestoreDNSOverride(); !st) logger::Error("Failed to restore DNS: {}", st.error());
  }
  if (parts.holePunch) parts.holePunch->Stop();
  if (parts.dnsMonitor) parts.dnsMonitor->Stop();
  if (parts.peerManager) {
    parts.peerManager->Close();
    parts.peerManager.reset();
  }
  if (parts.uapiServer) parts.uapiServer->Close();
  if (parts.dnsProxy) {
    logger::Debug("Stopping DNS proxy");
    parts.dnsProxy->Stop();
  }
  if (parts.middleDevice) {
    logger::Debug("Closing MiddleDevice");
    (void)parts.middleDevice->Close();
  } else if (parts.handedTunFd != 0) {
    closed.closedTunFd = std::exchange(parts.handedTunFd, 0u);
    closeUnusedTunFd(closed.closedTunFd);
  }
  if (parts.engine) {
    logger::Debug("Closing WireGuard device");
    parts.engine->Close();
  }
  parts.dnsProxy.reset();
  parts.engine.reset();
  parts.middleDevice.reset();
  if (parts.sharedBind) {
    logger::Debug("Releasing shared bind (refcount before release: {})", parts.sharedBind->GetRefCount());
    (void)parts.sharedBind->Release();
    logger::Info("Released shared UDP bind");
  }
}

}  // namespace

SessionParts::SessionParts() = default;
SessionParts::~SessionParts() = default;
SessionParts::SessionParts(SessionParts&&) noexcept = default;
SessionParts& SessionParts::operator=(SessionParts&&) noexcept = default;

Session::Session() = default;
Session::~Session() { Close(); }

Session::Closed Session::Close() {
  // The server hears that the client leaves and the channel stops delivering; a handler
  // still inside the gate sees no channel and finishes what it builds before anything goes.
  std::shared_ptr<websocket::Client> channel;
  std::shared_ptr<SessionGate> gate;
  {
    std::lock_guard lock(mu_);
    channel = std::move(parts_.channel);
    gate = std::move(parts_.gate);
  }
  if (channel) {
    (void)channel->SendMessage(websocket::msgtype::kDisconnecting, websocket::Json::object());
    (void)channel->Close();
  }
  if (gate) gate->CloseAndWait();

  SessionParts parts;
  {
    std::lock_guard lock(mu_);
    parts = std::exchange(parts_, SessionParts{});
  }
  if (parts.linkMonitor) parts.linkMonitor->Close();
  channel.reset();  // waits for the channel's own tasks unless a handler still holds it
  Closed closed;
  tearDownStack(parts, closed);
  return closed;
}

}  // namespace norvan::client
