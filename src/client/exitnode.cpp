// The exit node messages of the control channel (connect, disconnect, alias update) and the
// exit node of a sync, applied to the session's exit node connection (exitnode/connection.h)
// with the session's engine, middle device, DNS proxy, interface and peer manager.
#include "api/api.h"
#include "client/client.h"
#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "peers/manager.h"
#include "wireguard/device/device.h"

namespace norvan::client {

using websocket::WSMessage;

// Gathers what an exit node operation needs at the moment of the call. The functions below build a
// new one each time instead of keeping it, so an operation sees the current device, proxy and peer
// manager. The session callback has returned before tunnelConfigMu_ is taken, so the two are not
// nested.
exitnode::Session Client::exitNodeSession() {
  exitnode::Session s;
  session_.With([&](const SessionParts& parts) {
    s.engine = parts.engine;
    s.middleDevice = parts.middleDevice;
    s.dnsProxy = parts.dnsProxy;
    s.primaryTunnelIP = parts.primaryTunnelIP;
  });
  {
    std::shared_lock lock(tunnelConfigMu_);
    s.interfaceName = tunnelConfig_.InterfaceName;
  }
  // Without a peer manager the keepalive and both monitor hooks keep their defaults.
  if (auto pm = getPeerManager()) {
    s.persistentKeepalive = pm->PersistentKeepalive();
    // The hooks hold the manager weakly, so a stored hook does not keep it alive past a teardown.
    // One called later finds it gone and does nothing.
    std::weak_ptr<peers::PeerManager> weak = pm;
    s.startMonitor = [weak](const std::string& serverIP, const std::string& tunnelIP) {
      if (auto pm = weak.lock()) pm->SetExitNode(serverIP, tunnelIP);
    };
    s.stopMonitor = [weak] {
      if (auto pm = weak.lock()) pm->ClearExitNode();
    };
  }
  return s;
}

// Repeats the check the message handlers make, but returns an error where they log and drop the
// message. Disconnecting has no such check.
Status Client::connectExitNode(const websocket::ExitNodeConfig& config) {
  if (!tunnelRunning_) return Fail("tunnel not running");
  return exitNode_.Connect(config, exitNodeSession());
}

Status Client::disconnectExitNode() { return exitNode_.Disconnect(exitNodeSession()); }

// A sync states what should be in force: an exit node with Connect set is connected, while an
// absent one or one with Connect unset leads to a disconnect. Failures are only logged.
void Client::syncExitNodeConnection(const std::optional<websocket::ExitNodeConfig>& exitNode) {
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring exit node sync");
  if (exitNode && exitNode->Connect) {
    if (auto st = connectExitNode(*exitNode); !st) logger::Error("Sync: Failed to connect to exit node: {}", st.error());
    // Leaves even after a failed connect, so that the disconnect below runs only when no exit node
    // is wanted.
    return;
  }
  if (auto st = disconnectExitNode(); !st) logger::Error("Sync: Failed to disconnect from exit node: {}", st.error());
}

void Client::handleExitNodeConnect(const WSMessage& msg) {
  logger::Debug("Received exit node connect message: {}", websocket::GoValue(msg.Data, true));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring exit node connect message");
  // Only the connect message requires registration. Disconnect and update need just a running
  // tunnel.
  if (!registered_) return logger::Debug("Not yet registered, ignoring exit node connect message");
  auto data = websocket::DecodeData<websocket::ExitNodeConfig>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling exit node connect data: {}", data.error());
  if (data->Connect) {
    if (auto st = connectExitNode(*data); !st) logger::Error("Failed to connect to exit node: {}", st.error());
    return;
  }
  // The flag in the payload outranks the message type, so a connect message with connect=false
  // ends the connection.
  logger::Debug("Exit node connect message has connect=false, disconnecting instead");
  if (auto st = disconnectExitNode(); !st) logger::Error("Failed to disconnect from exit node: {}", st.error());
}

// The payload is logged but not decoded, as the message alone is the instruction.
void Client::handleExitNodeDisconnect(const WSMessage& msg) {
  logger::Debug("Received exit node disconnect message: {}", websocket::GoValue(msg.Data, true));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring exit node disconnect message");
  if (auto st = disconnectExitNode(); !st) logger::Error("Failed to disconnect from exit node: {}", st.error());
}

void Client::handleExitNodeUpdateData(const WSMessage& msg) {
  logger::Debug("Received exit node update data message: {}", websocket::GoValue(msg.Data, true));
  if (!tunnelRunning_) return logger::Debug("Tunnel stopped, ignoring exit node update data message");
  auto data = websocket::DecodeData<websocket::ExitNodeUpdateData>(msg.Data);
  if (!data) return logger::Error("Error unmarshaling exit node update data: {}", data.error());
  // A false result means there is no connection to change, which is logged at debug level and not
  // treated as an error.
  if (!exitNode_.Update(*data, exitNodeSession())) {
    return logger::Debug("Ignoring exit node update data message: no exit node connected");
  }
  logger::Info("Successfully updated exit node data");
}

}  // namespace norvan::client
