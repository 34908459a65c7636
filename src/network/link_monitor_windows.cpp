// The link monitor's Windows backend: the IP Helper change notifications for interfaces
// (NotifyIpInterfaceChange: an interface's state or parameters changed), unicast addresses
// (NotifyUnicastIpAddressChange) and routes (NotifyRouteChange2, of which only default
// routes count). The system calls back on its own threads; each call only reports a cause.
// The initial notifications are neither requested nor counted: the state at the start is
// no change.
//
// Under Wine the registrations succeed but no change is ever delivered (and the route and
// interface registrations return no handle), so nothing here waits for a first callback.
#include "network/link_monitor.h"

#include "base/win32.h"
#include "network/iphelper_windows.h"

namespace norvan::network {
namespace {

class IpHelperBackend final : public LinkMonitor::Backend {
 public:
  IpHelperBackend(LinkMonitor& monitor, std::optional<NET_LUID> ignore) : monitor_(monitor), ignore_(ignore) {}
  ~IpHelperBackend() override { Stop(); }

  Status Begin() {
    if (DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, &IpHelperBackend::onInterface, this, FALSE, &interfaceHandle_);
        rc != NO_ERROR) {
      return Failf("NotifyIpInterfaceChange: {}", win::ErrorText(rc));
    }
    if (DWORD rc = NotifyUnicastIpAddressChange(AF_UNSPEC, &IpHelperBackend::onAddress, this, FALSE, &addressHandle_);
        rc != NO_ERROR) {
      Stop();
      return Failf("NotifyUnicastIpAddressChange: {}", win::ErrorText(rc));
    }
    if (DWORD rc = NotifyRouteChange2(AF_UNSPEC, &IpHelperBackend::onRoute, this, FALSE, &routeHandle_);
        rc != NO_ERROR) {
      Stop();
      return Failf("NotifyRouteChange2: {}", win::ErrorText(rc));
    }
    return {};
  }

  // CancelMibChangeNotify2 returns once no callback of the registration runs any more.
  void Stop() override {
    for (HANDLE* h : {&interfaceHandle_, &addressHandle_, &routeHandle_}) {
      if (*h != nullptr) CancelMibChangeNotify2(*h);
      *h = nullptr;
    }
  }

 private:
  bool ignored(const NET_LUID& luid) const { return ignore_ && ignore_->Value == luid.Value; }

  static std::string alias(const NET_LUID& luid) {
    wchar_t name[IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceLuidToAlias(&luid, name, IF_MAX_STRING_SIZE) != NO_ERROR) return "an interface";
    return win::Narrow(name);
  }

  static const char* change(MIB_NOTIFICATION_TYPE type) {
    switch (type) {
      case MibAddInstance:
        return "added";
      case MibDeleteInstance:
        return "removed";
      default:
        return "changed";
    }
  }

  static void WINAPI onInterface(void* ctx, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<IpHelperBackend*>(ctx);
    if (row == nullptr || type == MibInitialNotification || self->ignored(row->InterfaceLuid)) return;
    self->monitor_.Report("interface " + alias(row->InterfaceLuid) + " " + change(type));
  }

  static void WINAPI onAddress(void* ctx, MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<IpHelperBackend*>(ctx);
    if (row == nullptr || type == MibInitialNotification || self->ignored(row->InterfaceLuid)) return;
    IPAddr addr = iphelper::FromSockaddrInet(row->Address);
    if (addr.Is6() && addr.As16()[0] == 0xfe && (addr.As16()[1] & 0xc0) == 0x80) return;
    self->monitor_.Report("address " + addr.ToString() + " " + change(type) + " on " + alias(row->InterfaceLuid));
  }

  static void WINAPI onRoute(void* ctx, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
    auto* self = static_cast<IpHelperBackend*>(ctx);
    if (row == nullptr || type == MibInitialNotification || row->DestinationPrefix.PrefixLength != 0 ||
        self->ignored(row->InterfaceLuid)) {
      return;
    }
    self->monitor_.Report("default route via " + iphelper::FromSockaddrInet(row->NextHop).ToString() + " on " +
                          alias(row->InterfaceLuid) + " " + change(type));
  }

  LinkMonitor& monitor_;
  const std::optional<NET_LUID> ignore_;
  HANDLE interfaceHandle_ = nullptr;
  HANDLE addressHandle_ = nullptr;
  HANDLE routeHandle_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<LinkMonitor::Backend>> StartLinkBackend(const LinkMonitorOptions& options, LinkMonitor& monitor) {
  std::optional<NET_LUID> ignore;
  if (!options.ignoreInterface.empty()) {
    if (auto luid = iphelper::InterfaceLUID(options.ignoreInterface)) ignore = *luid;
  }
  auto backend = std::make_unique<IpHelperBackend>(monitor, ignore);
  if (auto st = backend->Begin(); !st) return Fail(st.error());
  return std::unique_ptr<LinkMonitor::Backend>(std::move(backend));
}

}  // namespace norvan::network
