// Known answers for the primitives and the Noise IKpsk2 handshake.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "wireguard/crypto/aead.h"
#include "wireguard/crypto/crypto.h"
#include "wireguard/noise/symmetric.h"
#include "wireguard/test_util.h"

namespace norvan::wg {
namespace {

using crypto::AsBytes;
using crypto::Key;
using crypto::Secret32;
using testing::FromHex;
using testing::ToHex;

Secret32 secretFrom(const std::string& hex) {
  auto v = FromHex(hex);
  return Secret32(std::span<const uint8_t, 32>(v.data(), 32));
}

TEST(CryptoTest, KnownAnswers) {
  auto kat = testing::LoadTestData("wireguard-kat.json");
  EXPECT_EQ(ToHex(crypto::Hash({AsBytes("abc")})), kat["blake2s_256"]["abc"]);

  Key ck = crypto::Hash({AsBytes(noise::kConstruction)});
  EXPECT_EQ(ToHex(ck), kat["initial_chaining_key"]["hex"]);
  EXPECT_EQ(ToHex(crypto::Hash({ck, AsBytes(noise::kIdentifier)})), kat["initial_hash"]["hex"]);

  Secret32 t1, t2, t3;
  crypto::Kdf(AsBytes("test-key"), AsBytes("test-input"), &t1, &t2, &t3);
  EXPECT_EQ(ToHex(t1.span()), kat["kdf_hmac_blake2s"]["t0"]);
  EXPECT_EQ(ToHex(t2.span()), kat["kdf_hmac_blake2s"]["t1"]);
  EXPECT_EQ(ToHex(t3.span()), kat["kdf_hmac_blake2s"]["t2"]);
}

TEST(CryptoTest, X25519AgreesAndRejectsLowOrderPoints) {
  Secret32 a = crypto::GeneratePrivateKey(), b = crypto::GeneratePrivateKey();
  Secret32 ab, ba;
  ASSERT_TRUE(crypto::SharedSecret(a, crypto::PublicKey(b), &ab));
  ASSERT_TRUE(crypto::SharedSecret(b, crypto::PublicKey(a), &ba));
  EXPECT_TRUE(ab == ba);

  // RFC 7748, section 6.1.
  Secret32 alice = secretFrom("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Secret32 bob = secretFrom("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(crypto::PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(crypto::PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Secret32 shared;
  ASSERT_TRUE(crypto::SharedSecret(alice, crypto::PublicKey(bob), &shared));
  EXPECT_EQ(ToHex(shared.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  Key zero{};  // the identity point: every product is zero
  Secret32 out;
  EXPECT_FALSE(crypto::SharedSecret(a, zero, &out));
}

TEST(CryptoTest, AeadRoundTripInPlaceAndTamper) {
  Secret32 key = crypto::GeneratePrivateKey();
  std::vector<uint8_t> buf(100 + crypto::kTagSize);
  for (std::size_t i = 0; i < 100; ++i) buf[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> plain(buf.begin(), buf.begin() + 100);
  crypto::AeadContext seal, open;
  seal.SetKey(key.span());
  open.SetKey(key.span());
  ASSERT_TRUE(seal.Seal(7, std::span(buf.data(), 100), {}, buf.data()));
  std::vector<uint8_t> sealed = buf;
  ASSERT_TRUE(open.Open(7, buf, {}, buf.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));

  EXPECT_FALSE(open.Open(8, sealed, {}, buf.data())) << "wrong counter";
  sealed[3] ^= 1;
  EXPECT_FALSE(open.Open(7, sealed, {}, buf.data())) << "flipped bit";
  EXPECT_FALSE(open.Open(7, std::span(sealed.data(), 15), {}, buf.data())) << "shorter than a tag";
}

TEST(CryptoTest, XAeadRoundTrip) {
  Secret32 key = crypto::GeneratePrivateKey();
  uint8_t nonce[24] = {1, 2, 3};
  const uint8_t plain[16] = {9, 9, 9};
  uint8_t sealed[32], opened[16];
  ASSERT_TRUE(crypto::XSeal(key.span(), nonce, plain, AsBytes("ad"), sealed));
  ASSERT_TRUE(crypto::XOpen(key.span(), nonce, sealed, AsBytes("ad"), opened));
  EXPECT_EQ(0, std::memcmp(plain, opened, 16));
  EXPECT_FALSE(crypto::XOpen(key.span(), nonce, sealed, AsBytes("other ad"), opened));
}

TEST(CryptoTest, KeyTextForms) {
  Key k = crypto::PublicKey(crypto::GeneratePrivateKey());
  EXPECT_EQ(crypto::KeyFromHex(crypto::KeyToHex(k)), k);
  EXPECT_EQ(crypto::KeyFromBase64(crypto::KeyToBase64(k)), k);
  for (std::string_view bad : {std::string_view(""), std::string_view("zz"),
                               std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg")}) {
    EXPECT_FALSE(crypto::KeyFromHex(bad)) << bad;
  }
  EXPECT_FALSE(crypto::KeyFromBase64("not base64"));
  EXPECT_FALSE(crypto::KeyFromBase64("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="));  // 31 bytes
}

// Key material leaves nothing behind: a key wiped on request, and a configuration text's
// buffer (short texts live inside the object itself) wiped by its destructor.
TEST(CryptoTest, SecretsAreWipedWhenDropped) {
  Secret32 key = crypto::GeneratePrivateKey();
  ASSERT_FALSE(key.IsZero());
  key.Wipe();
  EXPECT_TRUE(key.IsZero());

  const std::string_view marker = "0123456789";
  alignas(crypto::SecretString) std::array<unsigned char, sizeof(crypto::SecretString)> storage{};
  auto* text = new (storage.data()) crypto::SecretString("k=0123456789");
  auto holds = [&] { return std::search(storage.begin(), storage.end(), marker.begin(), marker.end()) != storage.end(); };
  ASSERT_TRUE(holds()) << "the short text is stored inside the object";
  text->~SecretString();
  EXPECT_FALSE(holds());
}

// The published Noise vector for this protocol name: prologue and payloads are its own,
// not WireGuard's, so the handshake core takes them as parameters.
TEST(NoiseTest, IKpsk2Vector) {
  auto v = testing::LoadTestData("noise-ikpsk2-vector.json");
  auto prologue = FromHex(v["init_prologue"]);
  Secret32 psk = secretFrom(v["init_psks"][0]);
  noise::StaticKeypair initiator{secretFrom(v["init_static"]), {}};
  initiator.publicKey = crypto::PublicKey(initiator.privateKey);
  noise::StaticKeypair responder{secretFrom(v["resp_static"]), {}};
  responder.publicKey = crypto::PublicKey(responder.privateKey);
  ASSERT_EQ(ToHex(responder.publicKey), v["init_remote_static"]);
  Secret32 initEph = secretFrom(v["init_ephemeral"]);
  Secret32 respEph = secretFrom(v["resp_ephemeral"]);
  const auto& msgs = v["messages"];

  // Initiation.
  noise::SymmetricState ini = noise::InitialState(prologue, responder.publicKey);
  auto payload0 = FromHex(msgs[0]["payload"]);
  std::vector<uint8_t> m0(noise::kInitiationBodyOverhead + payload0.size());
  ASSERT_TRUE(noise::WriteInitiationBody(ini, initiator, responder.publicKey, initEph, payload0, m0.data()));
  EXPECT_EQ(ToHex(m0), msgs[0]["ciphertext"]);

  noise::SymmetricState res = noise::InitialState(prologue, responder.publicKey);
  std::vector<uint8_t> got0(payload0.size());
  noise::InitiationPeerInfo info;
  auto ss = [&](const Key& initiatorStatic) -> std::optional<Secret32> {
    Secret32 out;
    if (!crypto::SharedSecret(responder.privateKey, initiatorStatic, &out)) return std::nullopt;
    return out;
  };
  ASSERT_TRUE(noise::ReadInitiationBody(res, responder, m0, ss, got0.data(), &info));
  EXPECT_EQ(got0, payload0);
  EXPECT_EQ(info.remoteStatic, initiator.publicKey);

  // Response.
  auto payload1 = FromHex(msgs[1]["payload"]);
  std::vector<uint8_t> m1(noise::kResponseBodyOverhead + payload1.size());
  ASSERT_TRUE(noise::WriteResponseBody(res, respEph, info.remoteEphemeral, info.remoteStatic, psk, payload1,
                                       m1.data()));
  EXPECT_EQ(ToHex(m1), msgs[1]["ciphertext"]);
  std::vector<uint8_t> got1(payload1.size());
  Key remoteEph;
  ASSERT_TRUE(noise::ReadResponseBody(ini, initEph, initiator.privateKey, psk, m1, got1.data(), &remoteEph));
  EXPECT_EQ(got1, payload1);
  EXPECT_EQ(ToHex(ini.hash()), v["handshake_hash"]);
  EXPECT_EQ(ToHex(res.hash()), v["handshake_hash"]);

  // Transport: directions alternate, each counting from 0.
  Secret32 i2r, r2i, ri2r, rr2i;
  ini.Split(&i2r, &r2i);
  res.Split(&ri2r, &rr2i);
  EXPECT_TRUE(i2r == ri2r);
  EXPECT_TRUE(r2i == rr2i);
  uint64_t counters[2] = {0, 0};
  for (std::size_t i = 2; i < msgs.size(); ++i) {
    bool fromInitiator = i % 2 == 0;
    auto payload = FromHex(msgs[i]["payload"]);
    std::vector<uint8_t> ct(payload.size() + crypto::kTagSize);
    const Secret32& key = fromInitiator ? i2r : r2i;
    ASSERT_TRUE(crypto::Seal(key.span(), counters[fromInitiator ? 0 : 1]++, payload, {}, ct.data()));
    EXPECT_EQ(ToHex(ct), msgs[i]["ciphertext"]) << "message " << i;
  }

  // Tampering with the initiation body makes the responder refuse it.
  m0[40] ^= 0x80;
  noise::SymmetricState res2 = noise::InitialState(prologue, responder.publicKey);
  EXPECT_FALSE(noise::ReadInitiationBody(res2, responder, m0, ss, got0.data(), &info));
}

}  // namespace
}  // namespace norvan::wg
