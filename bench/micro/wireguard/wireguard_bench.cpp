// The engine's hot paths against the raw cipher in the same run:
//   RawAeadSeal/RawAeadOpen       OpenSSL ChaCha20-Poly1305 on one core, reused context
//   TransportSeal/TransportOpen   the engine's per-packet work around it (nonce reservation,
//                                 header, padding, replay window, session bookkeeping), in
//                                 batches as the device runs it
//   AllowedIPsLookup              longest-prefix match among 10,000 ranges per family
//   RawX25519OpenSSL/X25519       one Diffie-Hellman through OpenSSL's key objects (built
//                                 per call, as a caller without cached keys must) and the
//                                 engine's
//   HandshakeInitiation           a whole initiation message, as the timers send one to
//                                 each peer without a session every five seconds
// The packet benchmarks on 1400-byte packets. Run: build/bin/bench_wireguard
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "wireguard/allowed_ips.h"
#include "wireguard/noise/session.h"

namespace norvan::wg {
namespace {

constexpr std::size_t kPacket = 1400;
constexpr std::size_t kBatch = 128;

// ---- raw OpenSSL -----------------------------------------------------------------------

struct RawCipher {
  // The context and the fetched cipher live as long as the struct, so the timed loops pay for
  // neither allocation nor algorithm lookup.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  uint8_t key[32] = {1, 2, 3};
  // Sets the cipher, key and direction once. Later calls through nonce() pass null for cipher and
  // key, which keeps both and replaces only the IV.
  RawCipher(int enc) { EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, enc); }
  ~RawCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  // Builds the 12-byte IV from four zero bytes followed by the 64-bit counter in host byte order.
  // On a little-endian machine, n = 1 gives 1 in byte 4 and zeros elsewhere. It must run before
  // each packet, since it also starts a new AEAD operation.
  void nonce(uint64_t n, int enc) {
    uint8_t iv[12] = {};
    std::memcpy(iv + 4, &n, 8);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc);
  }
};

void RawAeadSeal(benchmark::State& state) {
  RawCipher c(1);
  // The 16 bytes past the packet receive the Poly1305 tag.
  std::vector<uint8_t> buf(kPacket + 16, 7);
  uint64_t n = 0;
  for (auto _ : state) {
    int outl;
    c.nonce(n++, 1);
    // Encrypts in place, so each round takes the previous round's ciphertext as its plaintext. The
    // cipher's work depends on the length, not on the content.
    EVP_CipherUpdate(c.ctx, buf.data(), &outl, buf.data(), kPacket);
    // Final adds no ciphertext for this cipher but completes the tag, so it has to come before the
    // tag is fetched.
    EVP_CipherFinal_ex(c.ctx, buf.data() + kPacket, &outl);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacket);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(RawAeadSeal);

void RawAeadOpen(benchmark::State& state) {
  // One context per direction: s seals the sample packet once, o opens it in every round.
  RawCipher s(1), o(0);
  std::vector<uint8_t> sealed(kPacket + 16, 7), buf(kPacket + 16);
  int outl;
  s.nonce(0, 1);
  EVP_CipherUpdate(s.ctx, sealed.data(), &outl, sealed.data(), kPacket);
  EVP_CipherFinal_ex(s.ctx, sealed.data() + kPacket, &outl);
  EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + kPacket);
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), sealed.size());  // decryption is in place
    o.nonce(0, 0);
    // The expected tag has to be set before Final, which compares it with the computed one and
    // returns something other than 1 on a mismatch.
    EVP_CIPHER_CTX_ctrl(o.ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + kPacket);
    EVP_CipherUpdate(o.ctx, buf.data(), &outl, buf.data(), kPacket);
    if (EVP_CipherFinal_ex(o.ctx, buf.data() + kPacket, &outl) != 1) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(RawAeadOpen);

// ---- the engine's transport path -------------------------------------------------------

// Two sessions after a real handshake, as the device holds them.
struct Pair {
  // The public halves start empty and are derived in the constructor, before either session is
  // given its key.
  noise::StaticKeypair alice{crypto::GeneratePrivateKey(), {}}, bob{crypto::GeneratePrivateKey(), {}};
  std::unique_ptr<noise::Session> a, b;
  noise::ReleasedIndexes released;

  Pair() {
    alice.publicKey = crypto::PublicKey(alice.privateKey);
    bob.publicKey = crypto::PublicKey(bob.privateKey);
    // Each session is built with the other side's public key: a is Alice's end and b is Bob's.
    a = std::make_unique<noise::Session>(bob.publicKey);
    b = std::make_unique<noise::Session>(alice.publicKey);
    a->SetLocalKey(&alice);
    b->SetLocalKey(&bob);
    MonoTime now = MonoClock::now();
    std::array<uint8_t, noise::kInitiationSize> init{};
    // The handshake runs in protocol order, each step using the message or state of the one
    // before: a creates the initiation, b consumes and accepts it and creates the response, and a
    // consumes that. The indexes 1 and 2 tell the two ends apart.
    a->CreateInitiation(alice, 1, now, WallClock::now(), false, init, released);
    // The callback is asked for the secret that belongs to the initiator's key. Alice is the only
    // possible peer here, so it ignores the key and returns b's value.
    auto c = noise::ConsumeInitiation(init, bob, [&](const crypto::Key&) { return std::optional(b->StaticStatic()); });
    b->AcceptInitiation(*c, now, released);
    std::array<uint8_t, noise::kResponseSize> resp{};
    b->CreateResponse(2, now, resp, released);
    a->ConsumeResponse(alice, resp, now, WallClock::now(), released);
  }
};

void TransportSeal(benchmark::State& state) {
  Pair p;
  // Each buffer has 16 + 1400 + 32 = 1448 bytes, which leaves room for the transport header, the
  // padding and the tag.
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(16 + kPacket + 32, 7));
  std::mutex peerLock;  // the device reserves and accounts under the peer's lock
  for (auto _ : state) {
    MonoTime now = MonoClock::now();
    std::optional<noise::Session::SendReservation> r;
    {
      std::lock_guard lock(peerLock);
      // One reservation covers the whole batch, so the lock is taken once for 128 counters and the
      // sealing below runs outside it.
      r = p.a->ReserveSend(kBatch, now);
    }
    auto lease = r->keypair->Sealer();
    for (std::size_t i = 0; i < kBatch; ++i) {
      // Every packet needs its own counter, because a nonce must not repeat under one key. If the
      // reservation starts at 256, packet 3 uses 259.
      benchmark::DoNotOptimize(r->keypair->SealTransport(lease, r->firstCounter + i, bufs[i].data(), kPacket,
                                                         noise::PaddingFor(kPacket, 1420)));
    }
    std::lock_guard lock(peerLock);
    p.a->OnTransportSent(*r->keypair, true, now);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPacket));
}
BENCHMARK(TransportSeal);

void TransportOpen(benchmark::State& state) {
  Pair p;
  MonoTime now = MonoClock::now();
  // The first packet confirms Bob's keypair; the batch then goes to its current keypair.
  auto r = p.a->ReserveSend(kBatch, now);
  // The batch is sealed once, before the timed loop, so that only opening is measured.
  std::vector<std::vector<uint8_t>> sealed(kBatch, std::vector<uint8_t>(16 + kPacket + 32, 7));
  std::vector<std::size_t> lens(kBatch);
  {
    auto lease = r->keypair->Sealer();
    for (std::size_t i = 0; i < kBatch; ++i) {
      lens[i] = r->keypair->SealTransport(lease, r->firstCounter + i, sealed[i].data(), kPacket, 0);
    }
  }
  // Bob's keypair must be picked up here, while it is still in next: accepting the first packet
  // moves it. Holding kp lets every round use the same keypair.
  noise::KeypairPtr kp = p.b->keypairs().next;
  std::vector<std::vector<uint8_t>> work = sealed;
  std::mutex peerLock;
  for (auto _ : state) {
    kp->replay.Reset();  // the same counters again each round
    auto lease = kp->Opener();
    for (std::size_t i = 0; i < kBatch; ++i) {
      // Opening overwrites the buffer with plaintext, so each round needs a new copy of the sealed
      // packet. The copy is part of the measured time.
      std::memcpy(work[i].data(), sealed[i].data(), lens[i]);
      long n = kp->OpenTransport(lease, work[i].data(), lens[i]);
      std::lock_guard lock(peerLock);
      // The counter is read back from bytes 8 to 15 of the message header. Unlike sealing, which
      // accounts once per batch, this takes the lock for every packet.
      auto v = p.b->OnTransportReceived(kp, noise::LoadLE64(work[i].data() + 8), n > 0, now, WallClock::now(), p.released);
      if (!v.accepted) state.SkipWithError("rejected");
      p.released = {};
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPacket));
}
BENCHMARK(TransportOpen);

// ---- handshakes -----------------------------------------------------------------------

void RawX25519OpenSSL(benchmark::State& state) {
  // The keys are generated outside the loop; only the building of OpenSSL's key objects is timed
  // along with the derivation.
  crypto::Secret32 mine = crypto::GeneratePrivateKey();
  crypto::Key theirs = crypto::PublicKey(crypto::GeneratePrivateKey());
  uint8_t out[32];
  for (auto _ : state) {
    EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, mine.data(), 32);
    EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    // The length is both input and output: it goes in as the buffer's capacity and comes back as
    // the secret's size, so it is set again each round.
    std::size_t len = sizeof out;
    EVP_PKEY_derive_init(ctx);
    // The last argument, 0, skips OpenSSL's validation of the peer key, so that check is not part
    // of the figure.
    EVP_PKEY_derive_set_peer_ex(ctx, b, 0);
    EVP_PKEY_derive(ctx, out, &len);
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(b);
    EVP_PKEY_free(a);
  }
}
BENCHMARK(RawX25519OpenSSL);

void X25519(benchmark::State& state) {
  crypto::Secret32 mine = crypto::GeneratePrivateKey();
  crypto::Key theirs = crypto::PublicKey(crypto::GeneratePrivateKey());
  crypto::Secret32 out;
  for (auto _ : state) benchmark::DoNotOptimize(crypto::SharedSecret(mine, theirs, &out));
}
BENCHMARK(X25519);

void HandshakeInitiation(benchmark::State& state) {
  noise::StaticKeypair alice{crypto::GeneratePrivateKey(), {}};
  alice.publicKey = crypto::PublicKey(alice.privateKey);
  noise::Session session(crypto::PublicKey(crypto::GeneratePrivateKey()));
  session.SetLocalKey(&alice);
  noise::ReleasedIndexes released;
  std::array<uint8_t, noise::kInitiationSize> init{};
  uint32_t index = 1;
  // Both clocks are read once and then advanced by hand in the loop, so the session sees time pass
  // without the benchmark sleeping.
  MonoTime now = MonoClock::now();
  WallTime wallNow = WallClock::now();
  for (auto _ : state) {
    // Six seconds apart, as the rate limit of one initiation per five seconds asks.
    now += std::chrono::seconds(6);
    wallNow += std::chrono::seconds(6);
    // Any other outcome would time a shorter path than a full initiation, so the run is reported
    // as an error and stops.
    if (session.CreateInitiation(alice, index++, now, wallNow, false, init, released) !=
        noise::Session::Initiation::Created) {
      state.SkipWithError("initiation not created");
      break;
    }
    // Clears what the session handed back, so that nothing builds up from one round to the next.
    released = {};
    benchmark::DoNotOptimize(init);
  }
}
BENCHMARK(HandshakeInitiation);

// ---- allowed IPs -----------------------------------------------------------------------

void AllowedIPsLookup(benchmark::State& state) {
  const bool v6 = state.range(0) == 6;
  // A fixed seed gives the same ranges and queries on every run, which keeps results comparable.
  std::mt19937 rng(7);
  AllowedIPs<intptr_t> trie;
  auto randomAddr = [&] {
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return v6 ? IPAddr::FromV6Bytes(b) : IPAddr::FromV4Bytes(b);
  };
  for (int i = 0; i < 10000; ++i) {
    // IPv6 prefix lengths run from 16 to 128 (16 plus 0 to 112) and IPv4 lengths from 8 to 32 (8
    // plus 0 to 24).
    int bits = v6 ? 16 + static_cast<int>(rng() % 113) : 8 + static_cast<int>(rng() % 25);
    // The ranges are shared among 50 values, 1 to 50: i = 49 stores 50 and i = 50 starts again at
    // 1.
    trie.Insert(Prefix{randomAddr(), bits}, 1 + i % 50);
  }
  std::vector<std::array<uint8_t, 16>> queries(4096);
  for (auto& q : queries) {
    IPAddr a = randomAddr();
    // Only the address's own size is copied, so an IPv4 query fills the first four bytes and the
    // rest stay zero.
    std::memcpy(q.data(), a.data(), a.size());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division and works because 4096 is a power of two: 4096 &
    // 4095 is 0. Changing the number of queries means changing the mask.
    const uint8_t* q = queries[i++ & 4095].data();
    benchmark::DoNotOptimize(v6 ? trie.LookupV6(q) : trie.LookupV4(q));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AllowedIPsLookup)->Arg(4)->Arg(6);

}  // namespace
}  // namespace norvan::wg
