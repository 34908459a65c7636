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

void Client::handleConnect(const websocket::WSMessage& msg) {
  logger::Debug("Received message: {}", websocket::GoValue(msg.Data, true));
  if (!tunnelRunning_) {
    logger::Debug("Tunnel stopped, ignoring connect message");
    return;
  }
  TunnelConfig config = GetTunnelConfig();

  // The server has answered: the registration and the ping request stop repeating, also
  // when this message is then ignored.
  {
    std::function<void()> stopRegister;
    std::function<void()> stopPing;
    {
      std::lock_guard lock(registerMu_);
      stopRegister = std::exchange(stopRegister_, nullptr);
      stopPing = std::exchange(stopPingRequest_, nullptr);
    }
    if (stopRegister) stopRegister();
    if (stopPing) stopPing();
  }

  if (registered_) {
    logger::Info("Already connected. Ignoring new connection request.");
    return;
  }

  std::shared_ptr<wg::device::Device> previous =
      session_.With([](SessionParts& parts) { return std::exchange(parts.engine, nullptr); });
  if (previous) {
    logger::Info("Got new message. Closing existing tunnel!");
    previous->Close();
    previous.reset();
  }

  auto data = websocket::DecodeData<websocket::WgData>(msg.Data);
  if (!data) {
    logger::Info("Error unmarshaling target data: {}", data.error());
    return;
  }

  Result<std::unique_ptr<tun::Device>> tdev = Fail("no tunnel device");
  if (config.FileDescriptorTun != 0) {
    tdev = tun::CreateTUNFromFD(static_cast<int>(config.FileDescriptorTun));
    // The handle is the device's now: it closes it, the session's teardown must not.
    if (tdev) session_.With([](SessionParts& parts) { parts.handedTunFd = 0; });
  } else {
    tdev = tun::CreateTUN(config.InterfaceName, static_cast<int>(config.MTU));
  }
  if (!tdev) {
    logger::Error("Failed to create TUN device: {}", tdev.error());
    return;
  }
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

  std::shared_ptr<device::MiddleDevice> middle = device::NewMiddleDevice(std::move(*tdev));
  std::shared_ptr<bind::SharedBind> sharedBind;
  wg::crypto::Secret32 privateKey;
  session_.With([&](const SessionParts& parts) {
    sharedBind = parts.sharedBind;
    if (parts.privateKey) privateKey = *parts.privateKey;
  });
  if (!sharedBind) {
    logger::Error("Failed to create WireGuard device: shared bind is not initialized");
    (void)middle->Close();
    return;
  }

  // The engine holds its own reference on the bind and gives it back when it closes, so a
  // replacement engine never takes the socket away from the others.
  sharedBind->AddRef();
  std::shared_ptr<wg::device::Device> dev =
      wg::device::Device::Create(*middle, *sharedBind, logger::GetWireGuardLogger("wireguard: "));
  previous = session_.With([&](SessionParts& parts) {
    // The previous attempt's middle device and configuration socket go with its engine.
    parts.middleDevice = middle;
    return std::exchange(parts.engine, dev);
  });
  if (previous) previous->Close();

  if (config.EnableUAPI) {
    std::unique_ptr<wg::uapi::Server> oldListener =
        session_.With([](SessionParts& parts) { return std::move(parts.uapiServer); });
    if (oldListener) oldListener->Close();
    auto listener = wg::uapi::Listener::Listen(config.InterfaceName);
    if (!listener) {
      logger::Error("Failed to listen on uapi socket: {}", listener.error());
      return;
    }
    network::JournalConfigSocket((*listener)->Path());
    auto server = std::make_unique<wg::uapi::Server>(*dev, std::move(*listener), logger::GetWireGuardLogger("wireguard: "));
    session_.With([&](SessionParts& parts) { parts.uapiServer = std::move(server); });
    logger::Info("UAPI listener started");
  }

  if (auto st = dev->Up(); !st) logger::Error("Failed to bring up WireGuard device: {}", st.error());
  if (auto st = dev->IpcSet(peers::DeviceKeyText(privateKey)); !st) {
    logger::Error("Failed to set private key on WireGuard device: {}", st.error());
  }

  std::string tunnelAddress = addressPart(data->TunnelIP);
  std::optional<IPAddr> primary = IPAddr::Parse(tunnelAddress);
  if (!primary) {
    logger::Warn("Failed to parse tunnel IP {}: {}", gofmt::Quote(tunnelAddress),
                 fmt::format("ParseAddr({}): unable to parse IP", gofmt::Quote(tunnelAddress)));
  } else {
    session_.With([&](SessionParts& parts) { parts.primaryTunnelIP = primary; });
  }

  std::shared_ptr<dns::DNSProxy> proxy;
  auto created = dns::DNSProxy::NewDNSProxy(middle, static_cast<int>(config.MTU), data->UtilitySubnet,
                                            config.UpstreamDNS.value_or(std::vector<std::string>{}), config.TunnelDNS,
                                            tunnelAddress, config.MatchDomains.value_or(std::vector<std::string>{}),
                                            config.PublicDNS.value_or(std::vector<std::string>{}));
  if (!created) {
    logger::Error("Failed to create DNS proxy: {}", created.error());
  } else {
    proxy = std::move(*created);
    session_.With([&](SessionParts& parts) { parts.dnsProxy = proxy; });
  }
  if (proxy) {
    if (auto monitor = session_.Get(&SessionParts::dnsMonitor)) monitor->SetExcludeIP(proxy->GetProxyIP());
  }

  if (auto st = network::ConfigureInterface(config.InterfaceName, data->TunnelIP, static_cast<int>(config.MTU)); !st) {
    logger::Error("Failed to configure interface: {}", st.error());
  }
  network::AddRoutesWithSource({data->UtilitySubnet, "100.90.128.0/24"}, config.InterfaceName, tunnelAddress);

  peers::PeerManagerConfig pmConfig;
  pmConfig.device = dev;
  pmConfig.dnsProxy = proxy;
  pmConfig.interfaceName = config.InterfaceName;
  pmConfig.privateKey = privateKey;
  pmConfig.middleDev = middle;
  pmConfig.localIP = tunnelAddress;
  pmConfig.sharedBind = sharedBind;
  pmConfig.wsClient = getWebsocket();
  pmConfig.apiServer = apiServer_.get();
  pmConfig.publicDNS = config.PublicDNS.value_or(std::vector<std::string>{});
  pmConfig.forceRelay = config.ForceRelay || !config.Holepunch;
  pmConfig.newMonitor = components_.newPathMonitor;
  pmConfig.routeOptimizer = components_.routeOptimizer;
  auto pm = peers::NewPeerManager(std::move(pmConfig));
  session_.With([&](SessionParts& parts) { parts.peerManager = pm; });

  for (const auto& site : data->Sites) {
    if (!site.PublicKey.empty()) {
      std::string endpoint = !site.RelayEndpoint.empty() ? site.RelayEndpoint : site.Endpoint;
      bool relayed = !site.RelayEndpoint.empty() || config.ForceRelay;
      apiServer_->AddPeerStatus(static_cast<int>(site.SiteID), site.Name, false, Duration::zero(), endpoint, relayed,
                                false);
    }
    if (auto st = pm->AddPeer(site); !st) {
      logger::Error("Failed to add peer {} ({}): {}", site.SiteID, site.PublicKey, st.error());
    } else {
      logger::Info("Configured peer {}", site.PublicKey);
    }
  }
  pm->Start();

  if (proxy) {
    if (auto st = proxy->Start(); !st) logger::Error("Failed to start DNS proxy: {}", st.error());
    proxy->SetJITHandler([this](int siteID) { requestSiteForDNS(siteID); });
  }

  if (config.OverrideDNS && proxy) {
    if (!config.NativeDNSManaged) {
      if (!components_.dnsOverride) {
        logger::Error("Failed to setup DNS override: {}", "no system DNS override on this platform");
      } else if (auto st = components_.dnsOverride->SetupDNSOverride(
                     config.InterfaceName, proxy->GetProxyIP(), config.MatchDomains.value_or(std::vector<std::string>{}));
                 !st) {
        logger::Error("Failed to setup DNS override: {}", st.error());
      } else {
        startDNSWatchdog();
      }
    }
    network::SetDNSServers({proxy->GetProxyIP().ToString()});
  }

  if (data->ExitNode && data->ExitNode->Connect) {
    if (auto st = connectExitNode(*data->ExitNode); !st) logger::Error("Failed to connect to exit node: {}", st.error());
  } else {
    logger::Debug("No exit node to connect to (not provided, or connect flag is false)");
  }

  startLinkMonitor(config.InterfaceName);

  apiServer_->SetRegistered(true);
  registered_ = true;
  if (auto ws = getWebsocket()) ws->StartPingMonitor();
  if (clientConfig_.OnConnected) goAsync(clientConfig_.OnConnected);
  logger::Info("WireGuard device created.");
}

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
  if (!data) {
    logger::Error("Error unmarshaling terminate error data: {}", data.error());
  } else {
    logger::Info("Terminate reason (code: {}): {}", data->Code, data->Message);
    if (data->Code == "TERMINATED_INACTIVITY") {
      logger::Info("Ignoring...");
      return;
    }
    apiServer_->SetClientError(data->Code, data->Message, true);
  }
  apiServer_->SetTerminated(true);
  // Stopping waits for the session, whose channel is running this handler.
  goAsync([this] {
    (void)StopTunnel();
    triggerTerminatedOnce();
  });
}

}  // namespace norvan::client
