// Random packets through the middle device's read and write paths with the magic guard,
// a consuming rule, and a rule that runs the exit node translation in both directions; then
// the translation and the address helpers on their own. Input: packets as 2-byte
// big-endian lengths followed by their bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/ip_packet.h"
#include "device/middle_device.h"
#include "device/nat.h"
#include "fakes/fake_tun_device.h"
#include "logger/logger.h"

namespace {

using namespace norvan;
using namespace norvan::device;

constexpr int kBatch = 8;
constexpr int kOffset = 16;
constexpr std::size_t kMaxPacket = MiddleDevice::kPumpBufferSize - MiddleDevice::kPumpOffset;

struct Harness {
  Harness() {
    logger::SetLevel(logger::LogLevel::Error);
    auto fake = std::make_unique<fakes::FakeTunDevice>("fuzz0", 1420, kBatch);
    inner = fake.get();
    dev = NewMiddleDevice(std::move(fake));
    const IPAddr exitNode = IPAddr::V4(100, 64, 0, 1);
    dev->AddRule(IPAddr::V4(100, 64, 0, 53), [](std::span<uint8_t> p) { return p.size() % 2 == 0; });
    dev->AddRule(exitNode, [this](std::span<uint8_t> p) {
      nat.FixOutboundSource(p, IPAddr::V4(100, 64, 0, 2));
      return false;
    });
    dev->AddRule(IPAddr::V4(100, 64, 0, 2), [this](std::span<uint8_t> p) {
      nat.FixInboundDest(p, IPAddr::V4(192, 168, 1, 20));
      return false;
    });
    dev->AddRule(*IPAddr::Parse("fd00::53"), [](std::span<uint8_t>) { return true; });
    for (auto& s : storage) s.resize(2048);
    for (auto& s : storage) bufs.emplace_back(s);
  }
  fakes::FakeTunDevice* inner;
  std::shared_ptr<MiddleDevice> dev;
  ExitNodeNAT nat;
  std::vector<std::vector<uint8_t>> storage = std::vector<std::vector<uint8_t>>(kBatch);
  std::vector<std::span<uint8_t>> bufs;
  int sizes[kBatch] = {};
};

std::vector<std::vector<uint8_t>> split(const uint8_t* data, std::size_t size) {
  std::vector<std::vector<uint8_t>> out;
  while (size >= 2 && out.size() < kBatch) {
    std::size_t len = std::min<std::size_t>(std::size_t(data[0]) << 8 | data[1], kMaxPacket);
    data += 2;
    size -= 2;
    len = std::min(len, size);
    out.emplace_back(data, data + len);
    data += len;
    size -= len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Harness h;
  auto packets = split(data, size);
  if (packets.empty()) return 0;

  // Host to engine: one batch through the pump, the rules and the guard.
  h.inner->QueueInbound(packets);
  auto n = h.dev->Read(h.bufs, h.sizes, kOffset);
  if (!n || *n < 0 || *n > kBatch) __builtin_trap();
  for (int i = 0; i < *n; ++i) {
    if (h.sizes[i] < 0 || static_cast<std::size_t>(h.sizes[i]) > kMaxPacket) __builtin_trap();
  }

  // Engine to host, with the engine's headroom.
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::span<uint8_t>> spans;
  for (const auto& p : packets) {
    std::vector<uint8_t> b(kOffset + p.size());
    std::memcpy(b.data() + kOffset, p.data(), p.size());
    out.push_back(std::move(b));
  }
  for (auto& b : out) spans.emplace_back(b);
  auto w = h.dev->Write(spans, kOffset);
  if (!w) __builtin_trap();
  (void)h.inner->TakeWritten();

  // The helpers alone on the raw input.
  std::vector<uint8_t> raw(data, data + size);
  (void)IsLeakedMagicPacket(raw);
  (void)packet::DestinationOf(raw);
  (void)FixIPv4Dest(raw, IPAddr::V4(10, 0, 0, 1));
  (void)IPv4SourceEquals(raw, IPAddr::V4(10, 0, 0, 1));
  return 0;
}
