/*
 * Converts message envelopes to JSON text and back, prints them in a redacted form, and builds
 * authentication errors and chain ids. Decoding parses the text, maps the JSON onto a private
 * record through its schema, then moves the fields into the public message. The functions share no
 * mutable state.
 */
#include "websocket/messages.h"

#include <openssl/rand.h>

#include <random>

namespace norvan::websocket {

std::string EncodeEnvelope(const WSMessage& msg) {
  Json j = Json::object();
  j["type"] = msg.Type;
  j["data"] = msg.Data;
  // Zero and an absent key mean the same to DecodeEnvelope, so the omission loses nothing.
  if (msg.ConfigVersion != 0) j["configVersion"] = msg.ConfigVersion;
  return DumpJson(j);
}

namespace {

struct Envelope {
  std::string Type;
  Json Data;
  int64_t ConfigVersion = 0;
};

}  // namespace

namespace codec {
template <>
struct Schema<Envelope> {
  static constexpr std::string_view name = "WSMessage";
  static constexpr auto fields =
      std::make_tuple(Member("type", &Envelope::Type), Member("data", &Envelope::Data),
                      Member("configVersion", &Envelope::ConfigVersion));
};
}  // namespace codec

Result<WSMessage> DecodeEnvelope(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return std::unexpected(j.error());
  auto env = DecodeData<Envelope>(*j);
  if (!env) return std::unexpected(env.error());
  return WSMessage{std::move(env->Type), std::move(env->Data), env->ConfigVersion};
}

std::string FormatEnvelope(const WSMessage& msg) {
  // Redaction covers Data only; Type is printed as it stands. Doubled braces yield single literal
  // ones.
  return fmt::format("{{Type:{} Data:{} ConfigVersion:{}}}", msg.Type,
                     GoValue(msg.Data, /*wireNumbers=*/false, /*redact=*/true), msg.ConfigVersion);
}

Error MakeAuthError(int status, std::string message) {
  // Must precede the return, which moves message into the payload.
  std::string text = fmt::format("authentication error (status {}): {}", status, message);
  return Error(std::move(text)).WithPayload(AuthError(status, std::move(message)));
}

std::string generateChainId() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system source failing is not expected; fall back to the OS entropy device.
    std::random_device rd;
    // Keeps the low eight bits of each draw.
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first: byte 0xa7 at i = 1 writes 'a' at index 2 and '7' at index 3.
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return id;
}

}  // namespace norvan::websocket
