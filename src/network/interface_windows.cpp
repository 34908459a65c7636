// Windows backend of the interface addresses: unicast address entries of the IP Helper API
// on the interface's LUID. A Wintun adapter is up from its creation, so bringing it up only
// checks that it exists.
#include "base/win32.h"
#include "logger/logger.h"
#include "network/interface.h"
#include "network/iphelper_windows.h"

namespace norvan::network {
namespace {

enum class AddressChange { Add, Remove };

Status changeAddress(AddressChange change, const std::string& interfaceName, const IPAddr& address,
                     const Prefix& network) {
  auto luid = iphelper::InterfaceLUID(interfaceName);
  if (!luid) return Fail(luid.error());
  // An IPv4-mapped address counts as IPv4, with the mapped network's length.
  IPAddr ip = address.Unmap();
  if (!ip.Is4() && !ip.Is6()) return Fail("failed to convert IP address");
  int bits = ip.Is4() && network.addr.Is6() ? network.bits - 96 : network.bits;
  if (bits < 0 || bits > ip.BitLen()) return Fail("failed to convert IP address");
  Prefix prefix{ip, bits};

  MIB_UNICASTIPADDRESS_ROW row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = *luid;
  row.Address = iphelper::ToSockaddrInet(ip);
  row.OnLinkPrefixLength = static_cast<UINT8>(bits);
  if (change == AddressChange::Add) {
    logger::Info("Adding IP address {} to interface {}", prefix.ToString(), interfaceName);
    if (DWORD rc = CreateUnicastIpAddressEntry(&row); rc != NO_ERROR) {
      return Failf("failed to add IP address: {}", win::ErrorText(rc));
    }
  } else {
    logger::Info("Removing IP address {} from interface {}", prefix.ToString(), interfaceName);
    if (DWORD rc = DeleteUnicastIpAddressEntry(&row); rc != NO_ERROR) {
      return Failf("failed to remove IP address: {}", win::ErrorText(rc));
    }
  }
  return {};
}

}  // namespace

Status SetInterfaceUp(const std::string& interfaceName) {
  auto index = iphelper::InterfaceIndex(interfaceName);
  if (!index) return Failf("failed to get interface {}: {}", interfaceName, index.error());
  return {};
}

Status AddInterfaceAddress(const std::string& interfaceName, const IPAddr& address, const Prefix& network) {
  logger::Info("Configuring Windows interface: {}", interfaceName);
  return changeAddress(AddressChange::Add, interfaceName, address, network);
}

Status RemoveInterfaceAddress(const std::string& interfaceName, const IPAddr& address, const Prefix& network) {
  return changeAddress(AddressChange::Remove, interfaceName, address, network);
}

Result<bool> DeleteTunnelInterface(const std::string& interfaceName) {
  // The system removes a Wintun adapter with the handle of the process that created it, a
  // crash included; none can be left behind by a dead run.
  if (!iphelper::InterfaceLUID(interfaceName)) return false;
  return Failf("interface {} is held by a running process", interfaceName);
}

}  // namespace norvan::network
