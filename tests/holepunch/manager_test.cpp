#include "holepunch/manager_impl.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/timer.h"
#include "base/udp_conn.h"
#include "bind/shared_bind.h"

namespace norvan::holepunch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

// An exit node's X25519 key pair, made with OpenSSL directly so that the test shares no code
// with what it checks.
struct ExitNodeKey {
  std::array<uint8_t, 32> privateKey{};
  std::array<uint8_t, 32> publicKey{};

  ExitNodeKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_keygen(ctx, &key));
    std::size_t n = 32;
    EVP_PKEY_get_raw_private_key(key, privateKey.data(), &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(key, publicKey.data(), &n);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
  std::string PublicBase64() const { return Base64Encode(publicKey); }
};

std::vector<uint8_t> decode(const json& v) { return Base64Decode(v.get<std::string>()).value(); }

// The exit node's side as the datagram's description gives it: X25519(exit node private
// key, ephemeralPublicKey) is the ChaCha20-Poly1305 key, used as it is, that opens
// ciphertext (plaintext, then a 16-byte tag) with nonce and no additional data. nullopt when
// authentication fails.
std::optional<std::string> openDatagram(const std::string& datagram, const ExitNodeKey& node) {
  json envelope = json::parse(datagram);
  auto ephemeral = decode(envelope["ephemeralPublicKey"]);
  auto nonce = decode(envelope["nonce"]);
  auto sealed = decode(envelope["ciphertext"]);
  if (ephemeral.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;

  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, node.privateKey.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ephemeral.data(), 32);
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(mine, nullptr);
  std::array<uint8_t, 32> shared{};
  std::size_t sharedLen = shared.size();
  bool derived = EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, theirs) == 1 &&
                 EVP_PKEY_derive(derive, shared.data(), &sharedLen) == 1;
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (!derived) return std::nullopt;

  std::size_t n = sealed.size() - 16;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  int outl = 0;
  bool ok = EVP_DecryptInit_ex(aead, EVP_chacha20_poly1305(), nullptr, shared.data(), nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n) == 1 &&
            EVP_DecryptUpdate(aead, reinterpret_cast<uint8_t*>(plain.data()), &outl, sealed.data(),
                              static_cast<int>(n)) == 1 &&
            EVP_DecryptFinal_ex(aead, nullptr, &outl) == 1;
  EVP_CIPHER_CTX_free(aead);
  if (!ok) return std::nullopt;
  return plain;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(HolePunchDatagram, OpensWithTheExitNodeKeyAndCarriesTheIdentity) {
  ExitNodeKey node;
  struct Case {
    std::string clientType;
    std::string idKey;
  } cases[] = {{"client", "clientId"}, {"connector", "connectorId"}};
  for (const auto& c : cases) {
    std::string payload = PayloadJSON(c.clientType, "id-1", "tok-<&>", "Q2xpZW50S2V5");
    auto datagram = EncryptPayload(bytes(payload), node.PublicBase64());
    ASSERT_TRUE(datagram) << datagram.error().message();

    // Compact JSON, keys in the protocol's order, Base64 of the right sizes.
    json envelope = json::parse(*datagram);
    std::vector<std::string> keys;
    for (auto it = envelope.begin(); it != envelope.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(std::string::npos, datagram->find(' '));
    EXPECT_EQ(0u, datagram->find("{\"ephemeralPublicKey\":"));
    EXPECT_LT(datagram->find("\"nonce\""), datagram->find("\"ciphertext\""));
    EXPECT_EQ(44u, envelope["ephemeralPublicKey"].get<std::string>().size());
    EXPECT_EQ(16u, envelope["nonce"].get<std::string>().size());
    EXPECT_EQ(payload.size() + 16, decode(envelope["ciphertext"]).size());

    auto plain = openDatagram(*datagram, node);
    ASSERT_TRUE(plain);
    EXPECT_EQ("{\"" + c.idKey + "\":\"id-1\",\"token\":\"tok-<&>\",\"publicKey\":\"Q2xpZW50S2V5\"}", *plain);
  }
}

TEST(HolePunchDatagram, EveryDatagramIsFreshAndTamperingFailsAuthentication) {
  ExitNodeKey node;
  std::string payload = PayloadJSON("client", "id", "token", "key");
  json a = json::parse(EncryptPayload(bytes(payload), node.PublicBase64()).value());
  json b = json::parse(EncryptPayload(bytes(payload), node.PublicBase64()).value());
  for (const char* field : {"ephemeralPublicKey", "nonce", "ciphertext"}) EXPECT_NE(a[field], b[field]) << field;

  // One flipped bit anywhere in the sealed text, or another nonce, and the exit node refuses it.
  auto sealed = decode(a["ciphertext"]);
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    json forged = a;
    auto changed = sealed;
    changed[i] ^= 0x01;
    forged["ciphertext"] = Base64Encode(changed);
    EXPECT_FALSE(openDatagram(forged.dump(), node)) << "byte " << i;
  }
  json otherNonce = a;
  otherNonce["nonce"] = b["nonce"];
  EXPECT_FALSE(openDatagram(otherNonce.dump(), node));
  // Only the exit node's own key opens it.
  EXPECT_FALSE(openDatagram(a.dump(), ExitNodeKey()));
  EXPECT_TRUE(openDatagram(a.dump(), node));
}

TEST(HolePunchDatagram, RefusesKeysThatAreNot32BytesOfBase64) {
  for (std::string key : std::vector<std::string>{"", "not base64!", Base64Encode(std::string(31, 'k')),
                                                  Base64Encode(std::string(33, 'k'))}) {
    auto r = EncryptPayload(bytes("{}"), key);
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(r.error().message().starts_with("failed to parse server public key: ")) << r.error().message();
  }
  // A low-order point gives an all-zero secret: refused rather than used as a key.
  auto zero = EncryptPayload(bytes("{}"), Base64Encode(std::string(32, '\0')));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().message().starts_with("failed to perform X25519 key exchange: ")) << zero.error().message();
}

// ---- the manager ----

// A socket standing in for the exit nodes: every datagram the manager sends arrives here.
struct Receiver {
  std::unique_ptr<UDPConn> conn = std::move(UDPConn::Listen({kLoopback, 0}).value());
  uint16_t Port() const { return conn->LocalPort(); }

  // The datagrams that arrive within `wait`, or the first `max` of them.
  std::vector<std::pair<std::string, AddrPort>> Drain(Duration wait = 50ms, std::size_t max = SIZE_MAX) {
    std::vector<std::pair<std::string, AddrPort>> out;
    auto interrupt = std::make_shared<ReadInterrupt>();
    auto timer = AfterFunc(wait, [interrupt] { interrupt->Fire(); });
    std::vector<uint8_t> buf(2048);
    while (out.size() < max) {
      UDPConn::Message msg{buf, 0, {}};
      auto n = conn->ReadBatch(std::span(&msg, 1), interrupt.get());
      if (!n) break;
      out.emplace_back(std::string(buf.begin(), buf.begin() + msg.size), msg.from);
    }
    timer.Stop();
    return out;
  }
};

// Literal addresses resolve to themselves; names fail, as an unknown name would.
Result<std::string> literalsOnly(std::string_view endpoint, const std::vector<std::string>&) {
  if (IPAddr::Parse(endpoint)) return std::string(endpoint);
  return Failf("no IP addresses found for domain {}", endpoint);
}

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<bind::SharedBind> bind_ =
      bind::SharedBind::New(std::move(UDPConn::Listen({kLoopback, 0}).value())).value();
  FakeClock clock_;
  Receiver receiver_;
  ExitNodeKey nodeKey_;

  std::unique_ptr<ManagerImpl> newManager(bool runTask = false, Resolver resolve = literalsOnly) {
    Settings s;
    s.sharedBind = bind_;
    s.clientID = "client-7";
    s.clientType = "client";
    s.publicKey = "Q2xpZW50UHVibGljS2V5";
    s.sendInterval = s.intervalMin = s.defaultIntervalMin = 1s;
    s.intervalMax = s.defaultIntervalMax = 60s;
    auto m = std::make_unique<ManagerImpl>(std::move(s), ManagerImpl::Options{&clock_, std::move(resolve), runTask});
    m->SetToken("tok-1");
    return m;
  }
  ExitNode node(std::string endpoint = "127.0.0.1", std::vector<int64_t> sites = {1}) {
    return {std::move(endpoint), receiver_.Port(), nodeKey_.PublicBase64(), std::move(sites)};
  }
  // Runs the manager's steps on the fake clock, advancing to each due tick, until the next
  // tick would come after `until`; the times (whole seconds since `start`) at which
  // datagrams went out.
  std::vector<int64_t> runUntil(ManagerImpl& m, MonoTime start, Duration until) {
    std::vector<int64_t> sends;
    for (;;) {
      auto next = m.Step();
      if (!receiver_.Drain(5ms).empty()) {
        sends.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start).count());
      }
      if (!next || *next - start > until) return sends;
      clock_.Advance(*next - clock_.Now());
    }
  }
};

TEST_F(ManagerTest, IntervalDoublesToTheMaximumAndChangesRestartTheCycle) {
  auto m = newManager();
  ASSERT_TRUE(m->StartMultipleExitNodes({node()}));
  MonoTime start = clock_.Now();
  // The start, then 1, 2, 4, 8, 16, 32 s after the previous pass, then every 60 s.
  EXPECT_EQ((std::vector<int64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183}), runUntil(*m, start, 183s));
  EXPECT_EQ(60s, m->Interval());

  // A new node: one pass at once and the cycle starts over at the minimum (the new node
  // does not resolve: the other one still gets its passes).
  ASSERT_TRUE(m->AddExitNode(node("unknown.example", {2})));
  start = clock_.Now();
  EXPECT_EQ((std::vector<int64_t>{0, 1, 3, 7}), runUntil(*m, start, 7s));

  // Low power: one pass now, then one every 600 s.
  m->SetServerHolepunchInterval(600s, 600s);
  start = clock_.Now();
  EXPECT_EQ((std::vector<int64_t>{0, 600, 1200}), runUntil(*m, start, 1200s));
  EXPECT_EQ(600s, m->Interval());
  // Back to normal: the defaults, from the minimum.
  m->ResetServerHolepunchInterval();
  start = clock_.Now();
  EXPECT_EQ((std::vector<int64_t>{0, 1, 3}), runUntil(*m, start, 3s));
}

TEST_F(ManagerTest, TicksWithoutResolvedNodesSendNothingAndKeepTheInterval) {
  auto m = newManager();
  ASSERT_TRUE(m->StartMultipleExitNodes({}));
  MonoTime start = clock_.Now();
  EXPECT_TRUE(runUntil(*m, start, 10s).empty());
  EXPECT_EQ(1s, m->Interval());
}

TEST_F(ManagerTest, DatagramsLeaveFromTheSharedSocketAndNameTheClient) {
  auto m = newManager();
  ASSERT_TRUE(m->StartMultipleExitNodes({node()}));
  m->Step();
  auto got = receiver_.Drain();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(bind_->Port(), got[0].second.port);
  auto plain = openDatagram(got[0].first, nodeKey_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(R"({"clientId":"client-7","token":"tok-1","publicKey":"Q2xpZW50UHVibGljS2V5"})", *plain);
}

TEST_F(ManagerTest, NodeFailuresAreSkippedPerNode) {
  // An IPv6 address is joined with the port in brackets; a name that does not resolve and a
  // key that is not a key fail only their own node.
  std::vector<std::string> resolvedNames;
  auto m = newManager(false, [&](std::string_view endpoint, const std::vector<std::string>&) -> Result<std::string> {
    resolvedNames.emplace_back(endpoint);
    if (endpoint == "v6.example") return std::string("::1");
    if (endpoint == "gone.example") return Fail("no IP addresses found for domain gone.example");
    return std::string(endpoint);
  });
  auto bad = node("127.0.0.2");
  bad.PublicKey = "short";
  auto v6 = node("v6.example");
  ASSERT_TRUE(m->StartMultipleExitNodes({node(), bad, v6, node("gone.example")}));
  m->Step();
  EXPECT_EQ(1u, receiver_.Drain().size());

  auto trigger = m->TriggerHolePunch();
  EXPECT_TRUE(trigger) << trigger.error().message();
  EXPECT_EQ(1u, receiver_.Drain().size());
  // Names are looked up at the start and on triggers, never per tick.
  std::size_t lookups = resolvedNames.size();
  clock_.Advance(1s);
  m->Step();
  EXPECT_EQ(lookups, resolvedNames.size());
}

TEST_F(ManagerTest, WithoutATokenNothingIsSent) {
  auto m = newManager();
  m->SetToken("");
  ASSERT_TRUE(m->StartMultipleExitNodes({node()}));
  m->Step();
  EXPECT_TRUE(receiver_.Drain().empty());
  auto r = m->TriggerHolePunch();
  ASSERT_FALSE(r);
  EXPECT_EQ("failed to send hole punch to any exit node", r.error().message());
}

TEST_F(ManagerTest, TriggerNeedsNodesAndDoesNotTouchTheCycle) {
  auto m = newManager();
  auto empty = m->TriggerHolePunch();
  ASSERT_FALSE(empty);
  EXPECT_EQ("no exit nodes configured", empty.error().message());
  // Idle manager: the rotation is still there to trigger.
  ASSERT_TRUE(m->AddExitNode(node()));
  EXPECT_TRUE(m->TriggerHolePunch());
  EXPECT_EQ(1u, receiver_.Drain().size());
  EXPECT_FALSE(m->Running());
}

TEST_F(ManagerTest, RotationBookkeeping) {
  auto m = newManager();
  auto first = node("a.example", {1});
  ASSERT_TRUE(m->AddExitNode(first));
  auto again = node("a.example", {9});
  EXPECT_FALSE(m->AddExitNode(again));
  EXPECT_EQ((std::vector<int64_t>{1}), m->GetExitNodes().at(0).SiteIds);

  ASSERT_TRUE(m->AddExitNode(node("b.example", {1, 2})));
  ASSERT_TRUE(m->AddExitNode(node("c.example", {})));
  // Site 1 is a's only site and one of b's two: a goes, b keeps site 2, c (no sites) stays.
  EXPECT_EQ(1, m->RemoveExitNodesByPeer(1));
  auto nodes = m->GetExitNodes();
  ASSERT_EQ(2u, nodes.size());
  for (const auto& n : nodes) {
    if (n.Endpoint == "b.example") {
      EXPECT_EQ((std::vector<int64_t>{2}), n.SiteIds);
    }
  }
  EXPECT_TRUE(m->RemoveExitNode("c.example"));
  EXPECT_FALSE(m->RemoveExitNode("c.example"));
  // A start replaces the rotation; a second start is refused.
  ASSERT_TRUE(m->StartMultipleExitNodes({node("x.example"), node("x.example", {5})}));
  ASSERT_EQ(1u, m->GetExitNodes().size());
  EXPECT_EQ((std::vector<int64_t>{5}), m->GetExitNodes()[0].SiteIds);
  auto twice = m->StartMultipleExitNodes({});
  ASSERT_FALSE(twice);
  EXPECT_EQ("hole punch already running", twice.error().message());
}

// The real task on the real clock: a pass at once, one right after an update, none after
// the stop, and a new start after the stop.
TEST_F(ManagerTest, TaskSendsAtOnceFollowsUpdatesAndStops) {
  Settings s;
  s.sharedBind = bind_;
  s.clientID = "c";
  s.clientType = "client";
  s.publicKey = "k";
  s.sendInterval = s.intervalMin = s.defaultIntervalMin = 1h;  // no ticks during the test
  s.intervalMax = s.defaultIntervalMax = 1h;
  auto m = std::make_unique<ManagerImpl>(std::move(s), ManagerImpl::Options{&SystemClock(), literalsOnly, true});
  m->SetToken("t");
  ASSERT_TRUE(m->StartMultipleExitNodes({node()}));
  EXPECT_EQ(1u, receiver_.Drain(2s, 1).size());
  ASSERT_TRUE(m->AddExitNode(node("unknown.example")));
  EXPECT_EQ(1u, receiver_.Drain(2s, 1).size()) << "the valid node gets a pass on the update";

  // An update still pending when the stop comes brings no further pass.
  m->Stop();
  EXPECT_FALSE(m->Running());
  m->SetServerHolepunchInterval(1h, 1h);
  EXPECT_TRUE(receiver_.Drain(100ms).empty());

  ASSERT_TRUE(m->StartMultipleExitNodes({node()}));
  EXPECT_EQ(1u, receiver_.Drain(2s, 1).size());
  m.reset();  // the destructor stops the task
  EXPECT_TRUE(receiver_.Drain(50ms).empty());
}

}  // namespace
}  // namespace norvan::holepunch
