/*
 * Separates hole punch datagrams from WireGuard traffic on one socket, decrypts them and reports
 * them to a server over HTTP. DivertingBind wraps the receive functions of another bind and hands
 * each hole punch to a callback. Reporter copies the datagrams it is offered into a bounded queue,
 * and its single worker thread opens them with OpenHolePunch and posts the result, so slow network
 * calls stay off the caller's thread.
 */
#include "holepunch-receiver/receiver.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "logger/logger.h"
#include "wireguard/crypto/aead.h"
#include "wireguard/crypto/crypto.h"

namespace norvan::holepunchrx {

namespace crypto = wg::crypto;
using nlohmann::json;

namespace {

// A flood of datagrams is not worth more than this many reports waiting.
constexpr std::size_t kMaxQueued = 256;

// Unlike an empty string, nullopt tells the caller that the member is missing or not text.
std::optional<std::string> textMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A size of 0 accepts any length. Missing, undecodable and wrongly sized members all give the same
// error.
Result<std::vector<uint8_t>> base64Member(const json& j, const char* key, std::size_t size, std::string_view what) {
  auto text = textMember(j, key);
  auto bytes = text ? Base64Decode(*text) : Result<std::vector<uint8_t>>(Fail("missing"));
  if (!bytes || (size != 0 && bytes->size() != size)) return Failf("invalid {}", what);
  return bytes;
}

}  // namespace

// WireGuard messages start with a type byte from 1 to 4, so an opening brace (0x7B) cannot be one
// of them.
bool LooksLikeHolePunch(std::span<const uint8_t> datagram) { return !datagram.empty() && datagram[0] == '{'; }

Result<Punch> OpenHolePunch(std::span<const uint8_t> datagram, const crypto::Secret32& privateKey,
                            const AddrPort& from) {
  // Parsing with exceptions off yields a discarded value on bad input, which the next line turns
  // into an error.
  json envelope = json::parse(datagram.begin(), datagram.end(), nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return Fail("invalid envelope: not a JSON object");
  auto ephemeral = base64Member(envelope, "ephemeralPublicKey", 32, "ephemeral key");
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto nonce = base64Member(envelope, "nonce", crypto::kNonceSize, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = base64Member(envelope, "ciphertext", 0, "ciphertext");
  // The size test also protects the subtraction below, which would wrap around for input shorter
  // than the tag.
  if (!sealed || sealed->size() < crypto::kTagSize) return Fail("invalid ciphertext");

  crypto::Key theirs{};
  std::copy(ephemeral->begin(), ephemeral->end(), theirs.begin());
  crypto::Secret32 shared;
  if (!crypto::SharedSecret(privateKey, theirs, &shared)) return Fail("invalid ephemeral key");
  std::vector<uint8_t> plain(sealed->size() - crypto::kTagSize);
  // The shared secret serves directly as the key, so the sender must seal the same way. The
  // plaintext is read only after this succeeds.
  if (!crypto::Open(std::span<const uint8_t, crypto::kKeySize>(shared.data(), crypto::kKeySize),
                    std::span<const uint8_t, crypto::kNonceSize>(nonce->data(), crypto::kNonceSize), *sealed, {},
                    plain.data())) {
    return Fail("authentication failed");
  }

  json payload = json::parse(plain.begin(), plain.end(), nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return Fail("invalid payload: not a JSON object");
  Punch p;
  // connectorId wins when both are present. The chosen name is kept because the report sends the
  // identifier under the same key.
  p.idKey = payload.contains("connectorId") ? "connectorId" : "clientId";
  auto id = textMember(payload, p.idKey.c_str());
  auto token = textMember(payload, "token");
  auto key = textMember(payload, "publicKey");
  if (!id || !token || !key) return Fail("invalid payload: identifier, token and publicKey are required");
  p.id = *id;
  p.token = *token;
  p.publicKey = *key;
  // The address comes from the caller, not from the payload.
  p.from = from;
  return p;
}

// ---- the bind ----

DivertingBind::DivertingBind(std::unique_ptr<wg::conn::Bind> inner, Divert divert)
    : inner_(std::move(inner)), divert_(std::move(divert)) {}

Result<std::pair<std::vector<wg::conn::ReceiveFunc>, uint16_t>> DivertingBind::Open(uint16_t port) {
  auto opened = inner_->Open(port);
  if (!opened) return opened;
  std::vector<wg::conn::ReceiveFunc> wrapped;
  for (auto& fn : opened->first) {
    // Both callables are captured by value, so the wrapper does not refer back to this object or
    // to the local result.
    wrapped.push_back([fn, divert = divert_](std::span<std::span<uint8_t>> packets, std::span<int> sizes,
                                             std::span<wg::conn::Endpoint> eps) -> Result<int> {
      for (;;) {
        auto n = fn(packets, sizes, eps);
        if (!n || *n == 0) return n;
        int kept = 0;
        for (int i = 0; i < *n; ++i) {
          auto datagram = packets[i].first(static_cast<std::size_t>(sizes[i]));
          if (LooksLikeHolePunch(datagram)) {
            // The span points into the receive buffer, which the next read reuses, so the callback
            // must copy what it wants to keep.
            divert(datagram, eps[i].dst);
            continue;
          }
          // Closes the gaps left by diverted datagrams, since the caller reads the first `kept`
          // slots. With three datagrams and a hole punch at index 1, the one at index 2 moves to
          // slot 1 and the result is 2. Bytes, size and endpoint must move together.
          if (kept != i) {
            std::copy(datagram.begin(), datagram.end(), packets[kept].begin());
            sizes[kept] = sizes[i];
            eps[kept] = eps[i];
          }
          ++kept;
        }
        // A batch of nothing but hole punches is not a batch for the engine.
        if (kept > 0) return kept;
      }
    });
  }
  return std::pair{std::move(wrapped), opened->second};
}

// ---- reporting ----

Reporter::Reporter(crypto::Secret32 privateKey, std::string reportURL)
    : privateKey_(std::move(privateKey)), reportURL_(std::move(reportURL)) {
  // Done before the worker starts, as libcurl's global setup should precede its use in other
  // threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  thread_ = std::thread([this] { run(); });
}

Reporter::~Reporter() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the worker cannot miss the wake-up between testing its condition
    // and going to sleep. The join may still wait for a post in progress, which times out after
    // five seconds.
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Reporter::Offer(std::span<const uint8_t> datagram, const AddrPort& from) {
  {
    std::lock_guard lock(mu_);
    // When full, the new datagram is dropped and those already waiting are kept; the caller is not
    // told.
    if (queue_.size() >= kMaxQueued) return;
    queue_.emplace_back(std::vector<uint8_t>(datagram.begin(), datagram.end()), from);
  }
  cv_.notify_one();
}

namespace {

// Claiming every byte as consumed matters: a smaller count makes curl abort the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Posts one report; the server's status, or 0 when it could not be reached.
long post(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Makes the request a POST. Curl does not copy the body, so it must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // An empty string turns proxies off, including those set in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  // An HTTP error such as 401 still counts as a completed transfer, so its status is returned.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return status;
}

}  // namespace

void Reporter::run() {
  for (;;) {
    std::pair<std::vector<uint8_t>, AddrPort> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping is tested first, so reports still queued at shutdown are abandoned.
      if (stopping_) return;
      // Moved out so that decrypting and posting run without the lock and Offer is not held up.
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    auto punch = OpenHolePunch(item.first, privateKey_, item.second);
    if (!punch) {
      logger::Error("holepunch: datagram from {} refused: {}", item.second.ToString(), punch.error());
      continue;
    }
    json report = json::object();
    report[punch->idKey] = punch->id;
    report["token"] = punch->token;
    report["publicKey"] = punch->publicKey;
    report["endpoint"] = punch->from.ToString();
    // Each report is posted once; the status is only logged, with 0 when no answer came.
    long status = post(reportURL_, report.dump());
    logger::Info("holepunch: {} {} (key {}) at {}: server answered {}", punch->idKey, punch->id, punch->publicKey,
                 punch->from.ToString(), status);
  }
}

}  // namespace norvan::holepunchrx
