// The exit nodes' side of hole punching, for the test world and the demo: an exit node
// receives the client's encrypted hole-punch datagrams on the same UDP port as its WireGuard
// traffic, opens each with its private key (X25519 with the datagram's ephemeral key; the
// shared secret is the ChaCha20-Poly1305 key), and tells the control server which client
// (identifier, token, WireGuard key) it saw at which public address and port. The server
// checks the token and keeps what it learnt.
//
// Threads: DivertingBind's receive functions run on the engine's receive tasks and only
// queue what they divert; the Reporter posts from a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/netip.h"
#include "wireguard/conn/bind.h"
#include "wireguard/crypto/secret.h"

namespace norvan::holepunchrx {

// What one datagram says, and where it came from.
struct Punch {
  std::string idKey;  // "clientId" or "connectorId"
  std::string id;
  std::string token;
  std::string publicKey;
  AddrPort from;
};

// True for what the client sends: a JSON object (WireGuard's messages start with 1 to 4).
bool LooksLikeHolePunch(std::span<const uint8_t> datagram);

// Opens one datagram. Errors: "invalid envelope: ...", "invalid ephemeral key",
// "invalid nonce", "authentication failed" (tampered, or sealed to another key), "invalid
// payload: ...".
Result<Punch> OpenHolePunch(std::span<const uint8_t> datagram, const wg::crypto::Secret32& privateKey,
                            const AddrPort& from);

// The engine's bind with the hole-punch datagrams taken out of its receive functions and
// handed to `divert` (which must not block); everything else passes unchanged.
class DivertingBind final : public wg::conn::Bind {
 public:
  using Divert = std::function<void(std::span<const uint8_t> datagram, const AddrPort& from)>;
  DivertingBind(std::unique_ptr<wg::conn::Bind> inner, Divert divert);

  Result<std::pair<std::vector<wg::conn::ReceiveFunc>, uint16_t>> Open(uint16_t port) override;
  Status Close() override { return inner_->Close(); }
  Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const wg::conn::Endpoint& ep) override {
    return inner_->Send(bufs, ep);
  }
  Result<wg::conn::Endpoint> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  int BatchSize() override { return inner_->BatchSize(); }

 private:
  std::unique_ptr<wg::conn::Bind> inner_;
  Divert divert_;
};

// Opens diverted datagrams and posts each punch as JSON ({idKey: id, "token", "publicKey",
// "endpoint": "address:port"}) to `reportURL`, one at a time, off the receive path; a bounded
// queue drops what a flood brings beyond it. Failures are logged.
class Reporter {
 public:
  Reporter(wg::crypto::Secret32 privateKey, std::string reportURL);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Offer(std::span<const uint8_t> datagram, const AddrPort& from);

 private:
  void run();

  const wg::crypto::Secret32 privateKey_;
  const std::string reportURL_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace norvan::holepunchrx
