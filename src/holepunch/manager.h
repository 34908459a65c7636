// Hole punching towards the exit nodes: from the tunnel's one UDP socket (the shared bind),
// a small encrypted datagram to every exit node of a rotation, so that each exit node learns
// the public address and port the client's WireGuard traffic comes from and the NAT mapping
// for that port stays open.
//
// The datagram is a JSON envelope {ephemeralPublicKey, nonce, ciphertext}: the plaintext
// {clientId (or connectorId), token, publicKey} sealed with ChaCha20-Poly1305 under the
// X25519 shared secret of a key pair made for this datagram alone and the exit node's key.
//
// The rotation is sent to at once when it starts, then at an interval that doubles from a
// minimum up to a maximum; any change of the rotation or of the intervals starts the cycle
// again at the minimum with an immediate pass. TriggerHolePunch sends one pass on demand.
//
// This header is the interface the tunnel client drives (and fakes in its tests);
// manager_impl.h holds the implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "util/defaults.h"

namespace norvan::bind {
class SharedBind;
}

namespace norvan::holepunch {

// The exit nodes' hole-punch port when the server gives none.
using norvan::kDefaultRelayPort;

// One exit node of the rotation; the rotation is keyed by Endpoint (a host name or address
// without port). Callers replace a relay port of 0 by kDefaultRelayPort before handing an
// entry in.
struct ExitNode {
  std::string Endpoint;
  uint16_t RelayPort = 0;
  std::string PublicKey;  // X25519, standard Base64
  std::vector<int64_t> SiteIds;
};

struct Settings {
  std::shared_ptr<bind::SharedBind> sharedBind;
  std::string clientID;
  std::string clientType;  // "client"; "connector" names the identifier connectorId
  std::string publicKey;   // the client's WireGuard public key, standard Base64
  std::vector<std::string> publicDNS;
  Duration sendInterval{};
  Duration intervalMin{};
  Duration intervalMax{};
  Duration defaultIntervalMin{};
  Duration defaultIntervalMax{};
};

// Keeps the NAT mapping of the shared UDP socket open towards the exit nodes.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void SetToken(const std::string& token) = 0;
  virtual void SetPublicDNS(const std::vector<std::string>& servers) = 0;
  // Starts the send task with this rotation (replacing any earlier one). Errors: "hole punch
  // already running".
  virtual Status StartMultipleExitNodes(const std::vector<ExitNode>& nodes) = 0;
  // Stops the send task; nothing when it does not run.
  virtual void Stop() = 0;
  // False when the endpoint is already in the rotation (the entry is left as it is).
  virtual bool AddExitNode(const ExitNode& node) = 0;
  virtual bool RemoveExitNode(const std::string& endpoint) = 0;
  // Takes the site off every node's list and drops the nodes left without sites; returns
  // how many were dropped.
  virtual int RemoveExitNodesByPeer(int64_t siteId) = 0;
  virtual std::vector<ExitNode> GetExitNodes() = 0;
  // One pass of sends now, whether or not the task runs. Errors: "no exit nodes
  // configured", "failed to send hole punch to any exit node".
  virtual Status TriggerHolePunch() = 0;
  virtual void SetServerHolepunchInterval(Duration min, Duration max) = 0;
  virtual void ResetServerHolepunchInterval() = 0;
};

std::unique_ptr<Manager> NewManager(Settings settings);

// ---- the datagram ----

// The plaintext: {"clientId"|"connectorId": id, "token": token, "publicKey": publicKey}.
std::string PayloadJSON(std::string_view clientType, std::string_view id, std::string_view token,
                        std::string_view publicKey);

// The envelope sealing `plaintext` to the exit node's key (standard Base64 of 32 bytes).
// Errors: "failed to parse server public key: %v", "failed to perform X25519 key exchange:
// %v", "failed to create AEAD cipher: %v".
Result<std::string> EncryptPayload(std::span<const uint8_t> plaintext, std::string_view serverPublicKey);

}  // namespace norvan::holepunch
