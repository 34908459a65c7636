// The exit node's receiver opens what the client's hole punch manager seals, refuses what
// was changed on the way or sealed to another key, and keeps WireGuard's own datagrams for
// the engine.
#include "holepunch-receiver/receiver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "holepunch/manager.h"
#include "wireguard/crypto/crypto.h"

namespace norvan::holepunchrx {
namespace {

using nlohmann::json;

// A new key pair for each object, so two nodes in one test never share a key. The public half is
// kept in Base64, the form EncryptPayload takes.
struct ExitNodeKeys {
  wg::crypto::Secret32 privateKey;
  std::string publicBase64;
  ExitNodeKeys() {
    privateKey = wg::crypto::GeneratePrivateKey();
    publicBase64 = Base64Encode(wg::crypto::PublicKey(privateKey));
  }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Seals a payload the way the client does. The id, token and key are fixed here, and the first
// test expects exactly these values back.
std::string seal(const ExitNodeKeys& node, std::string_view clientType = "client") {
  auto payload = holepunch::PayloadJSON(clientType, "client-7", "tok-1", "Y2xpZW50LWtleQ==");
  return holepunch::EncryptPayload(bytes(payload), node.publicBase64).value();
}

const AddrPort kFrom = AddrPort::Parse("198.51.100.9:40123").value();

TEST(HolePunchReceiver, OpensTheClientsDatagramAndKeepsWhereItCameFrom) {
  ExitNodeKeys node;
  for (std::string type : {"client", "connector"}) {
    auto punch = OpenHolePunch(bytes(seal(node, type)), node.privateKey, kFrom);
    ASSERT_TRUE(punch) << punch.error().message();
    // The client type decides under which name the id travels, and the receiver reports that name
    // along with the id.
    EXPECT_EQ(punch->idKey, type == "client" ? "clientId" : "connectorId");
    EXPECT_EQ(punch->id, "client-7");
    EXPECT_EQ(punch->token, "tok-1");
    EXPECT_EQ(punch->publicKey, "Y2xpZW50LWtleQ==");
    // The sender's address is not part of the sealed payload; it is the one passed in with the
    // datagram.
    EXPECT_EQ(punch->from, kFrom);
  }
}

TEST(HolePunchReceiver, RefusesTamperedForeignAndMalformedDatagrams) {
  ExitNodeKeys node, other;
  json envelope = json::parse(seal(node));
  // Damages one field by a single bit: decodes it, flips the lowest bit of its middle byte and
  // encodes it again. The Base64 and the length stay valid, so only the authentication can notice.
  // Each call works on its own copy of the envelope.
  auto flipped = [&](const char* key) {
    json j = envelope;
    auto raw = Base64Decode(j[key].get<std::string>()).value();
    raw[raw.size() / 2] ^= 0x01;
    j[key] = Base64Encode(raw);
    return j.dump();
  };
  // The first four datagrams are well formed and fail only at decryption; the others are turned
  // away earlier with an error of their own. "AAAA" decodes to 3 bytes, too short for a nonce or
  // for a ciphertext with its tag.
  struct Case {
    std::string name, datagram, error;
  } cases[] = {
      {"ciphertext bit flipped", flipped("ciphertext"), "authentication failed"},
      {"nonce bit flipped", flipped("nonce"), "authentication failed"},
      {"ephemeral key changed", flipped("ephemeralPublicKey"), "authentication failed"},
      {"sealed to another exit node", seal(other), "authentication failed"},
      {"not JSON", "{not json", "invalid envelope: not a JSON object"},
      {"short nonce", json{{"ephemeralPublicKey", envelope["ephemeralPublicKey"]}, {"nonce", "AAAA"},
                           {"ciphertext", envelope["ciphertext"]}}.dump(), "invalid nonce"},
      {"tag missing", json{{"ephemeralPublicKey", envelope["ephemeralPublicKey"]}, {"nonce", envelope["nonce"]},
                           {"ciphertext", "AAAA"}}.dump(), "invalid ciphertext"},
      {"all-zero ephemeral key", json{{"ephemeralPublicKey", Base64Encode(std::string(32, '\0'))},
                                      {"nonce", envelope["nonce"]}, {"ciphertext", envelope["ciphertext"]}}.dump(),
       "invalid ephemeral key"},
  };
  for (const auto& c : cases) {
    auto punch = OpenHolePunch(bytes(c.datagram), node.privateKey, kFrom);
    ASSERT_FALSE(punch) << c.name;
    EXPECT_EQ(punch.error().message(), c.error) << c.name;
  }
}

TEST(HolePunchReceiver, TellsHolePunchesFromWireGuardMessages) {
  // The text lacks its closing brace and still passes, so this is a quick look at the datagram,
  // not a parse; OpenHolePunch does the real checking.
  EXPECT_TRUE(LooksLikeHolePunch(bytes(R"({"ephemeralPublicKey":"")")));
  for (uint8_t type : {1, 2, 3, 4}) {
    // 148 bytes is the length of a WireGuard handshake initiation. It is used for all four message
    // types, so only the first byte differs between rounds.
    std::vector<uint8_t> wg(148, 0);
    wg[0] = type;
    EXPECT_FALSE(LooksLikeHolePunch(wg));
  }
  // An empty datagram must be answered without reading a first byte.
  EXPECT_FALSE(LooksLikeHolePunch({}));
}

}  // namespace
}  // namespace norvan::holepunchrx
