// The server's answer to a registration: client/wg/connect brings the network up (tunnel
// interface, middle device, engine on the shared socket, its configuration socket, key,
// addresses and routes, DNS proxy, peer manager and the sites); client/error and
// client/terminate report and end a session; and the DNS proxy's on-demand site requests.
#include "api/api.h"
#include "base/gofmt.h"
#include "bind/shared_bind.h"
#include "client/client.h"
#include "device/middle_device.h"
#include "dns/dns_proxy.h"
#include "logger/logger.h"
#include "network/interface.h"
#include "network/route.h"
#include "network/host_journal.h"
#include "network/settings.h"
#include "peers/manager.h"
#include "peers/wg_config.h"
#include "tun/tun.h"
#include "websocket/client.h"
#include "wireguard/device/device.h"
#include "wireguard/uapi/uapi.h"

namespace norvan::client {

using namespace std::chrono_literals;
namespace msgtype = websocket::msgtype;

namespace {

// The address part of "100.90.128.5/24".
std::string addressPart(std::string_view cidr) { return std::string(cidr.substr(0, cidr.find('/'))); }

}  // namespace

// What one client/wg/connect builds, handed from step to step.
struct Client::ConnectBuild {
  // Starts as a copy of the client's configuration. openTunnelDevice overwrites InterfaceName here
  // with the name the device reports, so the later steps must take the name from this copy.
  TunnelConfig config;
  websocket::WgData data;
  std::shared_ptr<device::MiddleDevice> middle;
  std::shared_ptr<bind::SharedBind> sharedBind;
  // Filled by createEngine from the session and used twice: configureEngine sets it on the engine,
  // and startPeerManager hands it to the peer manager.
  wg::crypto::Secret32 privateKey;
  std::shared_ptr<wg::device::Device> engine;
  std::string tunnelAddress;  // the address part of the answer's tunnel IP
  // Stays null when the build has no proxy factory or when creating the proxy failed. startDNS
  // then does nothing, and the peer manager is given the null pointer.
  std::shared_ptr<dns::DNSProxy> proxy;
  std::shared_ptr<peers::PeerManager> peerManager;
};

// Builds the network in a fixed order, each step reading what earlier ones left in `build`.
// recordTunnelAddress, for one, must run before createDNSProxy, configureInterface and
// startPeerManager, which all use tunnelAddress, and the proxy must exist before the peer
// manager's configuration is filled.
void Client::handleConnect(const websocket::WSMessage& msg) {
  logger::Debug("Received message: {}", websocket::GoValue(msg.Data, true));
  if (!tunnelRunning_) {
    logger::Debug("Tunnel stopped, ignoring connect message");
    return;
  }
  ConnectBuild build;
  build.config = GetTunnelConfig();

  // The server has answered: the registration and the ping request stop repeating, also
  // when this message is then ignored.
  auto [stopRegister, stopPing] = takeRegistrationSenders();
  // Either function may be empty, when there was no such sender left to stop.
  if (stopRegister) stopRegister();
  if (stopPing) stopPing();

  if (registered_) {
    logger::Info("Already connected. Ignoring new connection request.");
    return;
  }
  // The old engine goes before openTunnelDevice runs, because the new device may be asked for
  // under the same interface name.
  closePreviousEngine();

  auto data = websocket::DecodeData<websocket::WgData>(msg.Data);
  if (!data) {
    logger::Info("Error unmarshaling target data: {}", data.error());
    return;
  }
  build.data = std::move(*data);

  // Only the first three steps can end the attempt. They return with registered_ still false, so a
  // later connect message is not turned away as a duplicate. From configureEngine on, a failing
  // step logs its error and the sequence carries on, so a session can be marked connected without,
  // say, a DNS proxy.
  if (!openTunnelDevice(build)) return;
  if (!createEngine(build)) return;
  if (build.config.EnableUAPI && !startConfigSocket(build)) return;
  configureEngine(build);
  recordTunnelAddress(build);
  createDNSProxy(build);
  configureInterface(build);
  startPeerManager(build);
  startDNS(build);
  connectAnsweredExitNode(build.data);
  startLinkMonitor(build.config.InterfaceName);
  markConnected();
}

// Takes the engine out of the session first and closes it after With has returned. The session
// holds null from then on, so a second call finds nothing to close.
void Client::closePreviousEngine() {
  std::shared_ptr<wg::device::Device> previous =
      session_.With([](SessionParts& parts) { return std::exchange(parts.engine, nullptr); });
  if (!previous) return;
  logger::Info("Got new message. Closing existing tunnel!");
  previous->Close();
}

bool Client::openTunnelDevice(ConnectBuild& build) {
  TunnelConfig& config = build.config;
  Result<std::unique_ptr<tun::Device>> tdev = Fail("no tunnel device");
  // Zero means that no descriptor was handed over, and the device is then created by name with the
  // configured MTU. With a descriptor, neither the name nor the MTU is passed on.
  if (config.FileDescriptorTun != 0) {
    tdev = tun::CreateTUNFromFD(static_cast<int>(config.FileDescriptorTun));
    // The handle is the device's now: it closes it, the session's teardown must not.
    if (tdev) session_.With([](SessionParts& parts) { parts.handedTunFd = 0; });
  } else {
    tdev = tun::CreateTUN(config.InterfaceName, static_cast<int>(config.MTU));
  }
  if (!tdev) {
    logger::Error("Failed to create TUN device: {}", tdev.error());
    return false;
  }
  // The device may carry another name than the one asked for, above all when it came as a
  // descriptor. Both this attempt's copy and the client's shared configuration take the real name,
  // the latter under its lock. If the name can't be read, the configured one stays.
  if (auto name = (*tdev)->Name()) {
    config.InterfaceName = *name;
    std::unique_lock lock(tunnelConfigMu_);
    tunnelConfig_.InterfaceName = *name;
  }
  // An interface handed over by a parent process is not ours to remove after a crash.
  if (config.FileDescriptorTun == 0) network::JournalInterface(config.InterfaceName);
  // A Wintun adapter is up once created; a Linux tunnel interface must be brought up.
  if (auto st = network::SetInterfaceUp(config.InterfaceName); !st) {
    logger::Error("Failed to bring up interface {}: {}", config.InterfaceName, st.error());
  }
  build.middle = device::NewMiddleDevice(std::move(*tdev));
  return true;
}

// Puts the engine on the middle device and the session's shared socket, then stores both in the
// session. Without a shared bind it closes the middle device that openTunnelDevice has just made
// and gives up.
bool Client::createEngine(ConnectBuild& build) {
  session_.With([&](const SessionParts& parts) {
    build.sharedBind = parts.sharedBind;
    if (parts.privateKey) build.privateKey = *parts.privateKey;
  });
  if (!build.sharedBind) {
    logger::Error("Failed to create WireGuard device: shared bind is not initialized");
    (void)build.middle->Close();
    return false;
  }

  // The engine holds its own reference on the bind and gives it back when it closes, so a
  // replacement engine never takes the socket away from the others.
  build.sharedBind->AddRef();
  build.engine =
      wg::device::Device::Create(*build.middle, *build.sharedBind, logger::GetWireGuardLogger("wireguard: "));
  std::shared_ptr<wg::device::Device> previous = session_.With([&](SessionParts& parts) {
    // The previous attempt's middle device and configuration socket go with its engine.
    parts.middleDevice = build.middle;
    return std::exchange(parts.engine, build.engine);
  });
  // Normally null, as closePreviousEngine has already emptied the slot. An engine that got there
  // in between is closed here, after the new one has taken its place.
  if (previous) previous->Close();
  return true;
}

bool Client::startConfigSocket(const ConnectBuild& build) {
  // The old server is closed before the new listener opens, since both may be for the same
  // interface name.
  std::unique_ptr<wg::uapi::Server> oldListener =
      session_.With([](SessionParts& parts) { return std::move(parts.uapiServer); });
  if (oldListener) oldListener->Close();
  auto listener = wg::uapi::Listener::Listen(build.config.InterfaceName);
  if (!listener) {
    logger::Error("Failed to listen on uapi socket: {}", listener.error());
    return false;
  }
  // Journaled only once listening has succeeded, with the path the listener itself reports.
  network::JournalConfigSocket((*listener)->Path());
  auto server =
      std::make_unique<wg::uapi::Server>(*build.engine, std::move(*listener), logger::GetWireGuardLogger("wireguard: "));
  session_.With([&](SessionParts& parts) { parts.uapiServer = std::move(server); });
  logger::Info("UAPI listener started");
  return true;
}

void Client::configureEngine(const ConnectBuild& build) {
  if (auto st = build.engine->Up(); !st) logger::Error("Failed to bring up WireGuard device: {}", st.error());
  if (auto st = build.engine->IpcSet(peers::DeviceKeyText(build.privateKey)); !st) {
    logger::Error("Failed to set private key on WireGuard device: {}", st.error());
  }
}

void Client::recordTunnelAddress(ConnectBuild& build) {
  build.tunnelAddress = addressPart(build.data.TunnelIP);
  std::optional<IPAddr> primary = IPAddr::Parse(build.tunnelAddress);
  if (!primary) {
    logger::Warn("Failed to parse tunnel IP {}: {}", gofmt::Quote(build.tunnelAddress),
                 fmt::format("ParseAddr({}): unable to parse IP", gofmt::Quote(build.tunnelAddress)));
    return;
  }
  session_.With([&](SessionParts& parts) { parts.primaryTunnelIP = primary; });
}

// Only creates the proxy and makes it known to the session. It is started later by startDNS, after
// the peer manager has been given it and has started.
void Client::createDNSProxy(ConnectBuild& build) {
  if (!components_.newDNSProxy) return;
  const TunnelConfig& config = build.config;
  DNSProxySettings settings;
  settings.middleDevice = build.middle;
  settings.mtu = static_cast<int>(config.MTU);
  settings.utilitySubnet = build.data.UtilitySubnet;
  // An unset list reaches the proxy as an empty one; the same goes for the match domains and the
  // public servers below.
  settings.upstreamDNS = config.UpstreamDNS.value_or(std::vector<std::string>{});
  settings.tunnelDNS = config.TunnelDNS;
  settings.tunnelIP = build.tunnelAddress;
  settings.matchDomains = config.MatchDomains.value_or(std::vector<std::string>{});
  settings.publicDNS = config.PublicDNS.value_or(std::vector<std::string>{});
  auto created = components_.newDNSProxy(std::move(settings));
  if (!created) {
    logger::Error("Failed to create DNS proxy: {}", created.error());
    return;
  }
  build.proxy = std::move(*created);
  session_.With([&](SessionParts& parts) { parts.dnsProxy = build.proxy; });
  // The monitor must not report the proxy once the system's DNS points at it.
  if (auto monitor = session_.Get(&SessionParts::dnsMonitor)) monitor->SetExcludeIP(build.proxy->GetProxyIP());
}

void Client::configureInterface(const ConnectBuild& build) {
  const TunnelConfig& config = build.config;
  if (auto st = network::ConfigureInterface(config.InterfaceName, build.data.TunnelIP, static_cast<int>(config.MTU));
      !st) {
    logger::Error("Failed to configure interface: {}", st.error());
  }
  network::AddRoutesWithSource({build.data.UtilitySubnet, "100.90.128.0/24"}, config.InterfaceName,
                               build.tunnelAddress);
}

void Client::startPeerManager(ConnectBuild& build) {
  const TunnelConfig& config = build.config;
  peers::PeerManagerConfig pmConfig;
  pmConfig.device = build.engine;
  pmConfig.dnsProxy = build.proxy;
  pmConfig.interfaceName = config.InterfaceName;
  pmConfig.privateKey = build.privateKey;
  pmConfig.middleDev = build.middle;
  pmConfig.localIP = build.tunnelAddress;
  pmConfig.sharedBind = build.sharedBind;
  pmConfig.wsClient = getWebsocket();
  // The manager writes through this pointer into the client's own member, so the client must
  // outlive it.
  pmConfig.siteStatus = &siteStatus_;
  pmConfig.publicDNS = config.PublicDNS.value_or(std::vector<std::string>{});
  // Direct paths are left open only when Holepunch is on and ForceRelay is off. With Holepunch off
  // the value is true, whatever ForceRelay says.
  pmConfig.forceRelay = config.ForceRelay || !config.Holepunch;
  pmConfig.newMonitor = components_.newPathMonitor;
  pmConfig.routeOptimizer = components_.routeOptimizer;
  build.peerManager = peers::NewPeerManager(std::move(pmConfig));
  session_.With([&](SessionParts& parts) { parts.peerManager = build.peerManager; });

  // Each site's status entry is the peer manager's to write, once the site is in its table.
  for (const auto& site : build.data.Sites) {
    // A site that can't be added is logged and skipped; the others are still configured.
    if (auto st = build.peerManager->AddPeer(site); !st) {
      logger::Error("Failed to add peer {} ({}): {}", site.SiteID, site.PublicKey, st.error());
    } else {
      logger::Info("Configured peer {}", site.PublicKey);
    }
  }
  // Started once every site of the answer has been offered to it.
  build.peerManager->Start();
}

void Client::startDNS(const ConnectBuild& build) {
  const TunnelConfig& config = build.config;
  const std::shared_ptr<dns::DNSProxy>& proxy = build.proxy;
  if (!proxy) return;
  if (auto st = proxy->Start(); !st) logger::Error("Failed to start DNS proxy: {}", st.error());
  proxy->SetJITHandler([this](int siteID) { requestSiteForDNS(siteID); });

  // Without OverrideDNS the proxy still runs and answers site requests, but the system's DNS is
  // left alone.
  if (!config.OverrideDNS) return;
  // With NativeDNSManaged the override and its watchdog are skipped, yet the proxy's address is
  // still published through SetDNSServers below.
  if (!config.NativeDNSManaged) {
    if (!components_.dnsOverride) {
      logger::Error("Failed to setup DNS override: {}", "no system DNS override on this platform");
    } else if (auto st = components_.dnsOverride->SetupDNSOverride(
                   config.InterfaceName, proxy->GetProxyIP(), config.MatchDomains.value_or(std::vector<std::string>{}));
               !st) {
      logger::Error("Failed to setup DNS override: {}", st.error());
    } else {
      // The watchdog runs only when the override has been set up.
      startDNSWatchdog();
    }
  }
  network::SetDNSServers({proxy->GetProxyIP().ToString()});
}

// An exit node in the answer is not enough: its Connect flag must be set too. A failed connection
// is logged and doesn't undo the tunnel.
void Client::connectAnsweredExitNode(const websocket::WgData& data) {
  if (data.ExitNode && data.ExitNode->Connect) {
    if (auto st = connectExitNode(*data.ExitNode); !st) logger::Error("Failed to connect to exit node: {}", st.error());
  } else {
    logger::Debug("No exit node to connect to (not provided, or connect flag is false)");
  }
}

void Client::markConnected() {
  apiServer_->SetRegistered(true);
  // From here on handleConnect ignores further connect messages, which is why this step comes
  // last.
  registered_ = true;
  if (auto ws = getWebsocket()) ws->StartPingMonitor();
  if (clientConfig_.OnConnected) goAsync(clientConfig_.OnConnected);
  logger::Info("WireGuard device created.");
}

// Records the error for the API and tells the callback, but doesn't stop the tunnel, even when the
// message is marked terminal. Ending the session is handleTerminate's work.
void Client::handleClientError(const websocket::WSMessage& msg) {
  logger::Debug("收到客户端错误消息: {}", websocket::GoValue(msg.Data, true));
  if (!tunnelRunning_) {
    logger::Debug("隧道已停止，忽略错误消息");
    return;
  }
  auto data = websocket::DecodeData<websocket::ClientErrorData>(msg.Data);
  if (!data) {
    logger::Error("反序列化客户端错误数据失败: {}", data.error());
    return;
  }
  logger::Error("客户端错误 (code: {}): {}", data->Code, data->Message);
  apiServer_->SetClientError(data->Code, data->Message, data->Terminal);
  if (clientConfig_.OnClientError) {
    // Code and message are copied into the task, because `data` is gone once this handler returns.
    goAsync([this, code = data->Code, message = data->Message] { clientConfig_.OnClientError(code, message); });
  }
}

void Client::handleTerminate(const websocket::WSMessage& msg) {
  logger::Info("Received terminate message");
  if (!tunnelRunning_) {
    logger::Debug("Tunnel stopped, ignoring terminate message");
    return;
  }
  auto data = websocket::DecodeData<websocket::ClientErrorData>(msg.Data);
  // A reason that can't be decoded doesn't save the session: no error is recorded, but the
  // termination below still goes ahead.
  if (!data) {
    logger::Error("Error unmarshaling terminate error data: {}", data.error());
  } else {
    logger::Info("Terminate reason (code: {}): {}", data->Code, data->Message);
    // This code returns before anything is recorded or stopped, so the tunnel keeps running.
    if (data->Code == "TERMINATED_INACTIVITY") {
      logger::Info("Ignoring...");
      return;
    }
    // Always recorded as terminal, whatever the message's own Terminal field says.
    apiServer_->SetClientError(data->Code, data->Message, true);
  }
  apiServer_->SetTerminated(true);
  // Stopping waits for the session, whose channel is running this handler.
  goAsync([this] {
    (void)StopTunnel();
    // Runs after StopTunnel has returned, whether or not stopping succeeded.
    triggerTerminatedOnce();
  });
}

}  // namespace norvan::client
