// Records of the local control API: the request bodies it accepts and the status document
// it serves, with their JSON forms. Request bodies are decoded leniently, as the desktop
// application and scripts expect: member names match without regard to case, unknown
// members are ignored, a null member leaves the field as it is, and only the first JSON
// value of a body counts. Decoding errors carry the texts clients already show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "network/settings.h"

namespace norvan::api {

// Body of /connect.
struct ConnectionRequest {
  std::string ID;
  std::string Secret;
  std::string Endpoint;  // control server address
  std::string UserToken;
  int64_t MTU = 0;
  std::string DNS;
  std::string DNSProxyIP;
  std::vector<std::string> UpstreamDNS;
  std::string InterfaceName;
  bool Holepunch = false;
  bool ForceRelay = false;
  std::string PingInterval;  // duration text
  std::string PingTimeout;   // duration text
  std::vector<std::string> MatchDomains;
  nlohmann::json Fingerprint;  // null when absent, else an object of any values
  nlohmann::json Postures;     // likewise
};

// Body of /metadata.
struct MetadataChangeRequest {
  nlohmann::json Fingerprint;  // null when absent, else an object
  nlohmann::json Postures;
};

// Body of /power-mode: "normal" or "low".
struct PowerModeRequest {
  std::string Mode;
};

// Body of /jit-connect: exactly one of the two.
struct JITConnectionRequest {
  std::string Site;
  std::string Resource;
};

// Body of /user-token.
struct UserTokenRequest {
  std::string UserToken;
};

struct PeerStatus {
  int SiteID = 0;
  std::string Name;
  bool Connected = false;
  Duration RTT{0};
  WallTime LastSeen{};  // the epoch means never (written as the zero time)
  std::string Endpoint;
  bool IsRelay = false;
  bool IsLocal = false;
  std::string PeerIP;
  bool HolepunchConnected = false;
};

struct ExitNodeStatus {
  bool Connected = false;
  Duration RTT{0};
  WallTime LastSeen{};
  std::string Endpoint;
};

struct ClientError {
  std::string Code;
  std::string Message;
  bool Terminal = false;
};

struct StatusResponse {
  bool Connected = false;
  bool Registered = false;
  bool Terminated = false;
  std::optional<api::ClientError> ClientError;
  std::string Version;
  std::string Agent;
  std::map<int, api::PeerStatus> PeerStatuses;
  network::NetworkSettings NetworkSettings;
  std::optional<api::ExitNodeStatus> ExitNodeStatus;
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
};

// JSON forms in the documented member order. Durations are integer nanoseconds; points in
// time RFC 3339 with fractional seconds in local time; peers keyed by the site id's text in
// text order.
void to_json(nlohmann::ordered_json& j, const PeerStatus& p);
void to_json(nlohmann::ordered_json& j, const ExitNodeStatus& e);
void to_json(nlohmann::ordered_json& j, const ClientError& e);
void to_json(nlohmann::ordered_json& j, const StatusResponse& s);
// The body of /status (no trailing line feed); invalid UTF-8 in texts becomes U+FFFD.
std::string EncodeStatus(const StatusResponse& s);
// The same in two steps, so that the part before the traffic counters can be reused:
// EncodeStatusHead leaves the object open; AppendStatusCounters adds the counters and
// closes it.
std::string EncodeStatusHead(const StatusResponse& s);
void AppendStatusCounters(std::string& out, uint64_t txBytes, uint64_t rxBytes);

// "0001-01-01T00:00:00Z" for the epoch (never), else RFC 3339 with nanoseconds.
std::string FormatTime(WallTime t);

// Decoders of request bodies. Errors read like "unexpected EOF" or
// "json: cannot unmarshal number into Go struct field ConnectionRequest.id of type string".
Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body);
Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body);
Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body);
Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body);
Result<UserTokenRequest> DecodeUserTokenRequest(std::string_view body);

// The %v text of a request: "{map[a:1] map[]}" for a metadata change.
std::string FormatMetadataChangeRequest(const MetadataChangeRequest& r);

}  // namespace norvan::api
