// The Windows source of the host's DNS servers: every adapter's registry values.
#include "dns/sysresolver_windows.h"

#include "dns/platform/interfaces_registry_windows.h"
#include "platform/registry.h"

namespace norvan::dns {

namespace {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Root;

class RegistryDNSSource final : public DNSServerSource {
 public:
  explicit RegistryDNSSource(std::string interfacesKey) : interfacesKey_(std::move(interfacesKey)) {}

  // Adapters in the order the registry lists them; an adapter that cannot be opened is
  // skipped, a key that cannot be enumerated gives nothing.
  std::vector<std::string> Read() override {
    auto interfaces = Key::Open(Root::LocalMachine, interfacesKey_, Access::Read);
    if (!interfaces) return {};
    auto names = interfaces->SubKeyNames();
    if (!names) return {};
    DNSServerList list;
    for (const auto& name : *names) {
      auto adapter = Key::Open(Root::LocalMachine, interfacesKey_ + "\\" + name, Access::Read);
      if (!adapter) continue;
      for (const auto& ip : SplitAddressList(winreg::ServerListText(*adapter))) list.Add(ip);
    }
    return list.Take();
  }

 private:
  const std::string interfacesKey_;
};

}  // namespace

std::unique_ptr<DNSServerSource> NewRegistryDNSSource(std::string interfacesKey) {
  return std::make_unique<RegistryDNSSource>(std::move(interfacesKey));
}

std::unique_ptr<DNSServerSource> NewSystemDNSSource() {
  return NewRegistryDNSSource(std::string(winreg::kInterfacesKey));
}

}  // namespace norvan::dns
