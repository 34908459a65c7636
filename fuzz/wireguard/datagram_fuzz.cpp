// Arbitrary datagrams into a device that has one configured peer with a live session.
// The first input byte picks how the rest is used:
//   bit 0: a transport message gets the live receiver index (so it reaches decryption)
//   bit 1: the rest is sealed as a genuine transport payload (so the fuzzer controls what
//          the device decrypts: inner packet checks, allowed IPs, the tunnel write)
//   else:  the rest is the datagram as it stands (handshakes, cookies, garbage)
// Everything runs synchronously on this thread: the device's control thread is not started
// and its handshake queue is drained here.
#include <cstring>

#include "tun/fake_device.h"
#include "wireguard/conn/fake_bind.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/device/device_impl.h"

using namespace norvan;
using namespace norvan::wg;

namespace {

crypto::Secret32 fixedKey(uint8_t seed) {
  crypto::Secret32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(seed + i);
  return k;
}

struct Harness {
  conn::FakeNetwork net;
  tun::FakeDevice tun{"fuzz0", 1420, 1 << 16};
  conn::FakeBind bind{net, *AddrPort::Parse("192.0.2.1:51820")};
  conn::FakeBind peerBind{net, *AddrPort::Parse("192.0.2.2:51821")};
  conn::ReceiveFunc peerReceive;
  device::Device::Impl impl{tun, bind, logger::WireGuardLogger("fuzz: "), device::DeviceOptions{&SystemClock(), 0}};
  noise::StaticKeypair self{fixedKey(1), {}}, peer{fixedKey(101), {}};
  std::unique_ptr<noise::Session> session;  // the peer's side
  noise::KeypairPtr live;
  conn::Endpoint peerEp = conn::Endpoint::FromAddrPort(*AddrPort::Parse("192.0.2.2:51821"));

  Harness() {
    logger::SetLevel(logger::LogLevel::Fatal);
    self.publicKey = crypto::PublicKey(self.privateKey);
    peer.publicKey = crypto::PublicKey(peer.privateKey);
    peerReceive = peerBind.Open(0).value().first[0];
    (void)impl.ipcSet("private_key=" + crypto::KeyToHex(self.privateKey.span()) + "\npublic_key=" +
                      crypto::KeyToHex(peer.publicKey) + "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n");
    (void)impl.Up();
    handshake();
  }

  // The peer initiates; the device answers through the network; the peer confirms.
  void handshake() {
    session = std::make_unique<noise::Session>(self.publicKey);
    session->SetLocalKey(&peer);
    noise::ReleasedIndexes released;
    std::array<uint8_t, noise::kInitiationSize> init{};
    session->CreateInitiation(peer, 0x1234, MonoClock::now(), WallClock::now(), false, init, released);
    std::vector<uint8_t> msg(init.begin(), init.end());
    impl.handleHandshake(msg, peerEp);
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> bufs[] = {buf};
    int sizes[1];
    conn::Endpoint eps[1];
    if (!peerReceive(bufs, sizes, eps)) return;
    live = session->ConsumeResponse(peer, std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(sizes[0])),
                                    MonoClock::now(), WallClock::now(), released);
  }

  void deliver(std::span<const uint8_t> datagram) {
    device::InboundBatch batch(1);
    std::size_t n = std::min(datagram.size(), batch.storage[0].size());
    std::memcpy(batch.storage[0].data(), datagram.data(), n);
    batch.sizes[0] = static_cast<int>(n);
    batch.eps[0] = peerEp;
    impl.processInbound(batch, 1);
    std::deque<device::Device::Impl::HandshakeWork> work;
    {
      std::lock_guard lock(impl.controlMu_);
      work.swap(impl.handshakes_);
      impl.initiations_.clear();
      impl.flushes_.clear();
    }
    for (auto& w : work) impl.handleHandshake(w.msg, w.ep);
    while (tun.ReceiveToHost(Duration::zero())) {
    }
  }

  std::vector<uint8_t> seal(std::span<const uint8_t> payload) {
    auto r = session->ReserveSend(1, MonoClock::now());
    if (!r) return {};
    std::vector<uint8_t> buf(noise::kTransportOverhead + payload.size() + 16);
    std::memcpy(buf.data() + noise::kTransportHeaderSize, payload.data(), payload.size());
    auto lease = r->keypair->Sealer();
    buf.resize(r->keypair->SealTransport(lease, r->firstCounter, buf.data(), payload.size(), 0));
    return buf;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> msg(data + 1, data + size);
  if ((mode & 2) && h->live) {
    h->deliver(h->seal(msg));
  } else {
    if ((mode & 1) && h->live && msg.size() >= 8 && noise::MessageTypeOf(msg) == noise::kMessageTransport) {
      noise::StoreLE32(msg.data() + 4, h->live->remoteIndex);
    }
    h->deliver(msg);
  }
  return 0;
}
