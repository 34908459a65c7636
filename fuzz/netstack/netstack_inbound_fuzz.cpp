// Raw bytes as inbound IP packets of a stack that listens on UDP port 53 and holds an ICMP
// echo socket in both families: every header check, the demultiplexing and the echo answer
// run on hostile input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/stack.h"

namespace {

using namespace norvan;
using namespace norvan::netstack;

struct World {
  World() {
    link = std::make_shared<LinkEndpoint>(LinkEndpoint::Options{.queueLen = 16, .mtu = 1420, .headroom = 16});
    stack = Stack::New();
    (void)stack->CreateNIC(1, link);
    (void)stack->AddAddress(1, *IPAddr::Parse("10.0.0.1"));
    (void)stack->AddAddress(1, *IPAddr::Parse("fd00::1"));
    (void)stack->AddRoute(*Prefix::Parse("0.0.0.0/0"), 1);
    (void)stack->AddRoute(*Prefix::Parse("::/0"), 1);
    udp4 = std::move(*stack->ListenUDP(AddrPort{*IPAddr::Parse("0.0.0.0"), 53}));
    udp6 = std::move(*stack->ListenUDP(AddrPort{*IPAddr::Parse("::"), 53}));
    icmp4 = std::move(*stack->NewICMP(IPAddr::Family::V4));
    (void)icmp4->Bind(*IPAddr::Parse("10.0.0.1"), 1);
    icmp6 = std::move(*stack->NewICMP(IPAddr::Family::V6));
    (void)icmp6->Bind(*IPAddr::Parse("fd00::1"), 1);
  }
  std::shared_ptr<LinkEndpoint> link;
  std::shared_ptr<Stack> stack;
  std::unique_ptr<UDPConn> udp4, udp6;
  std::unique_ptr<ICMPEndpoint> icmp4, icmp6;
};

void drain(DatagramEndpoint& ep) {
  uint8_t buf[2048];
  ep.SetReadDeadline(MonoTime{});
  while (ep.ReadFrom(buf)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  // Copy so that AddressSanitizer sees the exact end of the packet.
  std::vector<uint8_t> packet(data, data + size);
  w.link->InjectInbound(packet);
  w.link->DrainOutbound();
  drain(*w.udp4);
  drain(*w.udp6);
  drain(*w.icmp4);
  drain(*w.icmp6);
  return 0;
}
