/*
 * Drives both sides of the two-message handshake and turns its result into transport keys. The
 * initiator calls CreateInitiation and then ConsumeResponse; the responder calls
 * ConsumeInitiation, AcceptInitiation and then CreateResponse; both finish with
 * DeriveTransportKeys. The state field enforces that order, and each step that depends on an
 * earlier one refuses to run from any other state. New values are built in locals and stored in
 * the Handshake only on success, so a bad message can't disturb an exchange in progress. MACs are
 * not checked here.
 */
#include "wireguard/noise/handshake.h"

#include <cstring>

namespace norvan::wg::noise {
namespace {

constexpr uint64_t kTai64Base = 0x400000000000000aull;  // TAI64 label of the Unix epoch
// Masks the low 24 bits, so timestamps advance in steps of 16,777,216 ns, about 16.8 ms, and hide
// the exact clock. 999,999,999 ns becomes 989,855,744. The step stays below the 50 ms initiation
// rate limit, so initiations spaced further apart than that still get distinct stamps.
constexpr uint32_t kNanosWhitener = (1u << 24) - 1;

SymmetricState wireguardInitialState(const Key& responderStatic) {
  return InitialState(crypto::AsBytes(kIdentifier), responderStatic);
}

}  // namespace

Tai64n MakeTai64n(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000);
  uint32_t nanos = static_cast<uint32_t>(ns % 1000000000) & ~kNanosWhitener;
  Tai64n out;
  uint64_t label = kTai64Base + secs;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// A byte comparison orders times correctly only because MakeTai64n writes both fields big-endian,
// seconds first. Equal stamps are not "after", which is what rejects an exact replay.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

// Resets only the exchange in progress. The peer's keys, lastTimestamp and
// lastInitiationConsumption stay, because replay and flood checks must outlast a single handshake.
void Handshake::Clear() {
  state = HandshakeState::Zeroed;
  st.Wipe();
  localEphemeral.Wipe();
  remoteEphemeral.fill(0);
  localIndex = 0;
  remoteIndex = 0;
}

bool CreateInitiation(Handshake& hs, const StaticKeypair& local, uint32_t localIndex, const Tai64n& timestamp,
                      std::span<uint8_t, kInitiationSize> out) {
  if (hs.staticStatic.IsZero()) return false;  // no usable local key, or a low-order peer key
  Secret32 ephemeral = crypto::GeneratePrivateKey();
  SymmetricState st = wireguardInitialState(hs.remoteStatic);
  std::memset(out.data(), 0, out.size());
  StoreLE32(out.data(), kMessageInitiation);
  StoreLE32(out.data() + initiation::kSender, localIndex);
  if (!WriteInitiationBody(st, local, hs.remoteStatic, ephemeral, timestamp, out.data() + initiation::kEphemeral)) {
    return false;
  }
  // Clear must come after the last failure point and before the assignments, as it would wipe
  // them.
  hs.Clear();
  hs.st = st;
  hs.localEphemeral = ephemeral;
  hs.localIndex = localIndex;
  hs.state = HandshakeState::InitiationCreated;
  return true;
}

// Works without a Handshake because the sender is unknown until its static key has been decrypted.
// The caller uses remoteStatic to find the peer, and nothing is committed until AcceptInitiation.
std::optional<ConsumedInitiation> ConsumeInitiation(std::span<const uint8_t> msg, const StaticKeypair& local,
                                                    const StaticStaticFunc& staticStatic) {
  if (msg.size() != kInitiationSize || MessageTypeOf(msg) != kMessageInitiation) return std::nullopt;
  ConsumedInitiation c;
  c.st = wireguardInitialState(local.publicKey);
  InitiationPeerInfo info;
  // Bytes 8 to 115: everything between the sender index and the MACs.
  auto body = msg.subspan(initiation::kEphemeral, initiation::kMac1 - initiation::kEphemeral);
  if (!ReadInitiationBody(c.st, local, body, staticStatic, c.timestamp.data(), &info)) return std::nullopt;
  c.remoteStatic = info.remoteStatic;
  c.remoteEphemeral = info.remoteEphemeral;
  c.senderIndex = LoadLE32(msg.data() + initiation::kSender);
  return c;
}

bool AcceptInitiation(Handshake& hs, ConsumedInitiation& c, MonoTime now) {
  if (c.remoteStatic != hs.remoteStatic) return false;
  if (!Tai64nAfter(c.timestamp, hs.lastTimestamp)) return false;  // replayed or stale
  // Measured from the last accepted initiation; refused ones don't move the time, so a flood can't
  // keep extending the block.
  if (hs.lastInitiationConsumption && now - *hs.lastInitiationConsumption <= kHandshakeInitiationRate) {
    return false;  // flood
  }
  // Replaces whatever exchange was under way, including an initiation of our own that is still
  // awaiting its response.
  hs.Clear();
  hs.st = c.st;
  hs.remoteEphemeral = c.remoteEphemeral;
  hs.remoteIndex = c.senderIndex;
  hs.lastTimestamp = c.timestamp;
  hs.lastInitiationConsumption = now;
  hs.state = HandshakeState::InitiationConsumed;
  return true;
}

bool CreateResponse(Handshake& hs, uint32_t localIndex, std::span<uint8_t, kResponseSize> out) {
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  Secret32 ephemeral = crypto::GeneratePrivateKey();
  // Worked on as a copy: if writing the body fails, the consumed initiation stays usable for
  // another attempt.
  SymmetricState st = hs.st;
  std::memset(out.data(), 0, out.size());
  StoreLE32(out.data(), kMessageResponse);
  StoreLE32(out.data() + response::kSender, localIndex);
  StoreLE32(out.data() + response::kReceiver, hs.remoteIndex);
  if (!WriteResponseBody(st, ephemeral, hs.remoteEphemeral, hs.remoteStatic, hs.presharedKey, {},
                         out.data() + response::kEphemeral)) {
    return false;
  }
  hs.st = st;
  hs.localEphemeral = ephemeral;
  hs.localIndex = localIndex;
  hs.state = HandshakeState::ResponseCreated;
  return true;
}

bool ConsumeResponse(Handshake& hs, const StaticKeypair& local, std::span<const uint8_t> msg) {
  if (msg.size() != kResponseSize || MessageTypeOf(msg) != kMessageResponse) return false;
  if (hs.state != HandshakeState::InitiationCreated) return false;
  // A response to an initiation that has since been replaced carries the old index and stops here,
  // before any key computation.
  if (LoadLE32(msg.data() + response::kReceiver) != hs.localIndex) return false;
  SymmetricState st = hs.st;
  Key remoteEphemeral;
  // The encrypted payload is empty: bytes 44 to 59 hold just its 16-byte tag. The array only
  // provides a valid output pointer.
  uint8_t empty[1];
  auto body = msg.subspan(response::kEphemeral, response::kMac1 - response::kEphemeral);
  if (!ReadResponseBody(st, hs.localEphemeral, local.privateKey, hs.presharedKey, body, empty, &remoteEphemeral)) {
    return false;
  }
  hs.st = st;
  hs.remoteEphemeral = remoteEphemeral;
  hs.remoteIndex = LoadLE32(msg.data() + response::kSender);
  hs.state = HandshakeState::ResponseConsumed;
  return true;
}

std::optional<TransportKeys> DeriveTransportKeys(Handshake& hs) {
  TransportKeys keys;
  if (hs.state == HandshakeState::ResponseConsumed) {
    keys.isInitiator = true;
    hs.st.Split(&keys.send, &keys.receive);
  } else if (hs.state == HandshakeState::ResponseCreated) {
    // The outputs are swapped relative to the initiator, so that one side's send key is the other
    // side's receive key.
    hs.st.Split(&keys.receive, &keys.send);
  } else {
    return std::nullopt;
  }
  keys.localIndex = hs.localIndex;
  keys.remoteIndex = hs.remoteIndex;
  // Wipes the ephemeral key and chaining state once the indexes are copied out. The state becomes
  // Zeroed, so a second call returns nullopt and one handshake can't yield the same keys twice.
  hs.Clear();
  return keys;
}

}  // namespace norvan::wg::noise
