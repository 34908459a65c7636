// Linux backend of the interface addresses and link state: RTM_NEWADDR/RTM_DELADDR and
// RTM_NEWLINK through libnl-route-3.
#include <netlink/errno.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <linux/if.h>

#include "logger/logger.h"
#include "network/interface.h"
#include "network/netlink_linux.h"

namespace norvan::network {
namespace {

// Drops the reference that rtnl_link_alloc or rtnl_link_get_kernel handed out, so early returns
// release it. Only the local object goes; the kernel's link is unaffected.
struct LinkObjDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};

struct AddrObjDeleter {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};

enum class AddressChange { Add, Remove };

// Adds or removes one address by filling an rtnl_addr object and sending it over a connection
// opened for this call. The address and prefix checks come first, so a bad pair is refused before
// any address request is sent.
Status changeAddress(AddressChange change, const std::string& interfaceName, const IPAddr& address,
                     const Prefix& network) {
  auto index = netlink::InterfaceIndex(interfaceName);
  if (!index) return Failf("failed to get interface {}: {}", interfaceName, index.error());
  IPAddr ip = address.Unmap();
  if (!ip.Is4() && !ip.Is6()) return Fail("failed to convert IP address");
  int bits = ip.Is4() && network.addr.Is6() ? network.bits - 96 : network.bits;
  if (bits < 0 || bits > ip.BitLen()) return Fail("failed to convert IP address");
  Prefix prefix{ip, bits};

  const bool add = change == AddressChange::Add;
  if (add) {
    logger::Info("Adding IP address {} to interface {}", prefix.ToString(), interfaceName);
  } else {
    logger::Info("Removing IP address {} from interface {}", prefix.ToString(), interfaceName);
  }
  const char* failure = add ? "failed to add IP address" : "failed to remove IP address";

  auto sock = netlink::Connect();
  if (!sock) return Wrapf(sock.error(), failure);
  std::unique_ptr<rtnl_addr, AddrObjDeleter> obj(rtnl_addr_alloc());
  auto local = netlink::MakeAddr(ip, bits);
  if (!obj || !local) return Wrapf(Error("out of memory"), failure);
  rtnl_addr_set_ifindex(obj.get(), *index);
  rtnl_addr_set_family(obj.get(), ip.Is4() ? AF_INET : AF_INET6);
  rtnl_addr_set_prefixlen(obj.get(), bits);
  if (int err = rtnl_addr_set_local(obj.get(), local.get()); err < 0) return Wrapf(netlink::LibnlError(err), failure);
  // NLM_F_EXCL asks the kernel to fail when the address already exists rather than change the
  // present entry.
  int err = add ? rtnl_addr_add(sock->get(), obj.get(), NLM_F_EXCL) : rtnl_addr_delete(sock->get(), obj.get(), 0);
  if (err < 0) return Wrapf(netlink::LibnlError(err), failure);
  return {};
}

}  // namespace

Status SetInterfaceUp(const std::string& interfaceName) {
  auto index = netlink::InterfaceIndex(interfaceName);
  if (!index) return Failf("failed to get interface {}: {}", interfaceName, index.error());
  auto sock = netlink::Connect();
  if (!sock) return Wrapf(sock.error(), "failed to bring interface up");
  // rtnl_link_change takes two objects: orig only says which link is meant, by index, and change
  // carries what to alter. Flags not named in change stay as they are, so only IFF_UP is touched.
  std::unique_ptr<rtnl_link, LinkObjDeleter> orig(rtnl_link_alloc());
  std::unique_ptr<rtnl_link, LinkObjDeleter> change(rtnl_link_alloc());
  if (!orig || !change) return Wrapf(Error("out of memory"), "failed to bring interface up");
  rtnl_link_set_ifindex(orig.get(), *index);
  rtnl_link_set_ifindex(change.get(), *index);
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int err = rtnl_link_change(sock->get(), orig.get(), change.get(), 0); err < 0) {
    return Wrapf(netlink::LibnlError(err), "failed to bring interface up");
  }
  return {};
}

Status AddInterfaceAddress(const std::string& interfaceName, const IPAddr& address, const Prefix& network) {
  logger::Info("Configuring interface: {}", interfaceName);
  return changeAddress(AddressChange::Add, interfaceName, address, network);
}

Status RemoveInterfaceAddress(const std::string& interfaceName, const IPAddr& address, const Prefix& network) {
  return changeAddress(AddressChange::Remove, interfaceName, address, network);
}

Result<bool> DeleteTunnelInterface(const std::string& interfaceName) {
  auto sock = netlink::Connect();
  if (!sock) return Failf("failed to delete interface {}: {}", interfaceName, sock.error());
  rtnl_link* found = nullptr;
  // Index 0 makes libnl look the link up by name.
  int err = rtnl_link_get_kernel(sock->get(), 0, interfaceName.c_str(), &found);
  // Ownership is taken before err is examined, so the returns below release the object; after a
  // failed lookup the pointer is still null and the deleter does not run.
  std::unique_ptr<rtnl_link, LinkObjDeleter> link(found);
  if (err == -NLE_NODEV || err == -NLE_OBJ_NOTFOUND) return false;
  if (err < 0) return Failf("failed to delete interface {}: {}", interfaceName, netlink::LibnlError(err));
  // Many links, physical cards among them, have no kind, hence the null test before the
  // comparison. The test must stay ahead of the delete, because a name alone can match a link of
  // any kind.
  const char* kind = rtnl_link_get_type(link.get());
  if (kind == nullptr || std::string_view(kind) != "tun") return Failf("interface {} is not a tunnel device", interfaceName);
  if (int del = rtnl_link_delete(sock->get(), link.get()); del < 0) {
    return Failf("failed to delete interface {}: {}", interfaceName, netlink::LibnlError(del));
  }
  return true;
}

}  // namespace norvan::network
