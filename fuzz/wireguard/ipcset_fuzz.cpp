// Arbitrary configuration text into IpcSet (then IpcGet) on a device that is down.
#include <string_view>

#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/device/device.h"

using namespace norvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static wg::conn::FakeNetwork* net = new wg::conn::FakeNetwork();
  static tun::FakeDevice* tunDev = new tun::FakeDevice();
  static wg::conn::FakeBind* bind = new wg::conn::FakeBind(*net, *AddrPort::Parse("192.0.2.1:51820"));
  static wg::device::Device* dev = [] {
    logger::SetLevel(logger::LogLevel::Fatal);
    wg::device::DeviceOptions o;
    o.cryptoHelpers = 0;
    return wg::device::Device::Create(*tunDev, *bind, logger::WireGuardLogger(""), o).release();
  }();
  (void)dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)dev->IpcGet();
  (void)dev->IpcSet("replace_peers=true\n");  // the next input starts from no peers
  return 0;
}
