// Forged probe replies and magic test responses: the probe response parser, one probe
// exchange fed datagrams and wake-ups in any order, the monitor stack's take-or-pass rule
// on any packet, and the hole punch tester's response matching while a test waits. Input:
// chunks of a 1-byte kind and a 1-byte length followed by that many bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <span>

#include "base/udp_conn.h"
#include "bind/magic_packet.h"
#include "bind/shared_bind.h"
#include "holepunch/tester.h"
#include "logger/logger.h"
#include "peers/monitor/monitor_stack.h"
#include "peers/monitor/probe.h"

namespace {

using namespace norvan;
using namespace norvan::peers::monitor;
using namespace std::chrono_literals;

struct Harness {
  Harness() {
    logger::SetLevel(logger::LogLevel::Error);
    stack = std::move(*MonitorStack::Create(nullptr, "100.90.128.10"));
    stack->TrackICMPIdent(7);
    conn = std::move(*stack->Dial("100.90.128.1:51821"));
    auto b = bind::SharedBind::New(std::move(*UDPConn::Listen({IPAddr::V4(127, 0, 0, 1), 0})));
    bind = *b;
    tester = holepunch::HolepunchTester::New(bind, {});
    (void)tester->Start();
  }
  std::unique_ptr<MonitorStack> stack;
  std::unique_ptr<ProbeConn> conn;
  std::shared_ptr<bind::SharedBind> bind;
  std::shared_ptr<holepunch::HolepunchTester> tester;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Harness h;
  std::span<const uint8_t> in(data, size);
  (void)ParseProbeResponse(in);

  MonoTime now = MonoTime{} + 1000h;
  WallTime wall = WallTime{} + 400000h;
  ProbeExchange ex(ProbeSettings{}, now);
  auto step = ex.Begin(now, wall);
  const AddrPort sender{IPAddr::V4(10, 0, 0, 1), 51820};
  while (in.size() >= 2 && !ex.Finished()) {
    uint8_t kind = in[0];
    std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    auto chunk = in.subspan(2, len);
    in = in.subspan(2 + len);
    now += std::chrono::milliseconds(kind);
    switch (kind % 4) {
      case 0:
        step = step.kind == ProbeExchange::Step::Send ? ex.OnSent(kind & 4, now, wall) : ex.OnWake(now, wall);
        break;
      case 1:
        step = ex.OnDatagram(chunk, now, wall);
        break;
      case 2:
        (void)h.stack->HandlePacket(chunk);
        break;
      case 3:
        if (bind::ClassifyMagic(chunk) == bind::MagicKind::Response) {
          h.tester->HandleResponse(sender, bind::MagicNonceOf(chunk));
        }
        break;
    }
  }
  std::array<uint8_t, 16> buf;
  while (true) {
    auto r = h.conn->TryRead(buf);
    if (!r || !*r) break;
  }
  return 0;
}
