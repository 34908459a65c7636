// The control channel's message catalogue: the envelope every message travels in, the
// payload records of every message type in both directions with their JSON form, the
// authentication error, and chain ids.
//
// Payloads arrive as generic JSON inside the envelope; a handler turns them into its record
// with DecodeData<Record>(msg.Data), which fails (never throws) on members of the wrong type.
// Records go out with EncodeData(record). Members marked "omitted when empty" below are
// left out of the JSON when empty and default when absent; the lists whose presence matters
// to a merge (SiteConfig's remoteSubnets and aliases) are optionals, so an absent key and
// an explicit empty list stay distinguishable.
//
// Threads: plain values; generateChainId is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "websocket/codec.h"

namespace norvan::websocket {

// Message types, server to client.
namespace msgtype {
inline constexpr std::string_view kWgConnect = "client/wg/connect";
inline constexpr std::string_view kError = "client/error";
inline constexpr std::string_view kTerminate = "client/terminate";
inline constexpr std::string_view kPeerAdd = "client/wg/peer/add";
inline constexpr std::string_view kPeerRemove = "client/wg/peer/remove";
inline constexpr std::string_view kPeerUpdate = "client/wg/peer/update";
inline constexpr std::string_view kPeerRelay = "client/wg/peer/relay";
inline constexpr std::string_view kPeerUnrelay = "client/wg/peer/unrelay";
inline constexpr std::string_view kPeerLocal = "client/wg/peer/local";
inline constexpr std::string_view kPeerUnlocal = "client/wg/peer/unlocal";
inline constexpr std::string_view kPeerDataAdd = "client/wg/peer/data/add";
inline constexpr std::string_view kPeerDataRemove = "client/wg/peer/data/remove";
inline constexpr std::string_view kPeerDataUpdate = "client/wg/peer/data/update";
inline constexpr std::string_view kPeerHolepunchSiteAdd = "client/wg/peer/holepunch/site/add";
inline constexpr std::string_view kPeerChainCancel = "client/wg/peer/chain/cancel";
inline constexpr std::string_view kSync = "client/sync";
inline constexpr std::string_view kExitNodeConnect = "client/wg/exitnode/connect";
inline constexpr std::string_view kExitNodeDisconnect = "client/wg/exitnode/disconnect";
inline constexpr std::string_view kExitNodeDataUpdate = "client/wg/exitnode/data/update";
inline constexpr std::string_view kPingExitNodes = "client/ping/exitNodes";

// Client to server.
inline constexpr std::string_view kPing = "client/ping";
inline constexpr std::string_view kPingRequest = "client/ping/request";
inline constexpr std::string_view kRegister = "client/wg/register";
inline constexpr std::string_view kServerPeerInit = "client/wg/server/peer/init";
inline constexpr std::string_view kServerPeerAdd = "client/wg/server/peer/add";
inline constexpr std::string_view kRelay = "client/wg/relay";
inline constexpr std::string_view kUnrelay = "client/wg/unrelay";
inline constexpr std::string_view kLocal = "client/wg/local";
inline constexpr std::string_view kUnlocal = "client/wg/unlocal";
inline constexpr std::string_view kDisconnecting = "client/disconnecting";
}  // namespace msgtype

// The envelope of every message in both directions. configVersion is omitted when 0.
struct WSMessage {
  std::string Type;
  Json Data;
  int64_t ConfigVersion = 0;
};

// The envelope's JSON text, members type, data, configVersion.
std::string EncodeEnvelope(const WSMessage& msg);
// Decodes an envelope: a JSON object whose type is a text (absent means ""), data any
// value, configVersion an integer (absent or null means 0).
Result<WSMessage> DecodeEnvelope(std::string_view text);

// %+v of the envelope, "{Type:client/ping Data:map[...] ConfigVersion:3}", with members
// whose names suggest a secret redacted.
std::string FormatEnvelope(const WSMessage& msg);

// An authentication failure of the token exchange or the WebSocket handshake; found
// through any wrapping with err.As<AuthError>().
struct AuthError : ErrorPayload {
  int StatusCode = 0;
  std::string Message;
  AuthError(int status, std::string message) : StatusCode(status), Message(std::move(message)) {}
};
// "authentication error (status 403): body", carrying the AuthError payload.
Error MakeAuthError(int status, std::string message);

// 16 lower-case hexadecimal digits from 8 cryptographically random bytes.
std::string generateChainId();

// ---- payload records ----

struct Alias {
  std::string Name;     // alias
  std::string Address;  // aliasAddress
};

struct SiteConfig {
  int64_t SiteID = 0;
  // The rest are omitted when empty.
  std::string Name;
  std::string Endpoint;
  std::vector<std::string> LocalEndpoints;
  std::string RelayEndpoint;
  std::string PublicKey;
  std::string ServerIP;
  uint16_t ServerPort = 0;
  std::optional<std::vector<std::string>> RemoteSubnets;  // nullopt: key absent
  std::vector<std::string> AllowedIps;
  std::optional<std::vector<Alias>> Aliases;  // nullopt: key absent
  // The LAN endpoint the peer manager switched the site to, empty when none. Kept beside
  // the server's record and never serialised.
  std::string ActiveLocalEndpoint;
  // The relay port of the last relay switch (`RelayEndpoint` then holds the bare relay
  // address), 0 when none; never serialised. A later reconfiguration of the relayed site
  // needs it, since the bare address would otherwise get the WireGuard port.
  uint16_t ActiveRelayPort = 0;
};

struct ExitNodeConfig {
  bool Connect = false;
  std::string Endpoint;
  uint16_t RelayPort = 0;
  std::string PublicKey;
  std::string ServerIP;
  std::string TunnelIP;
  std::vector<std::string> Aliases;  // omitted when empty
};

struct WgData {
  std::vector<SiteConfig> Sites;
  std::string TunnelIP;
  std::string UtilitySubnet;
  std::optional<ExitNodeConfig> ExitNode;  // omitted when absent
};

// An exit node as the token exchange delivers it (relay port 0 means the default port).
struct ExitNode {
  std::string Endpoint;
  uint16_t RelayPort = 0;
  std::string PublicKey;
  std::vector<int64_t> SiteIds;
};
// The same members, as client/sync lists the exit nodes for hole punching.
struct SyncExitNode : ExitNode {};

struct SyncData {
  std::vector<SiteConfig> Sites;
  std::vector<SyncExitNode> ExitNodes;
  std::optional<ExitNodeConfig> ExitNode;  // omitted when absent
};

struct ClientErrorData {
  std::string Code;
  std::string Message;
  bool Terminal = false;
};

struct ExitNodeUpdateData {
  std::vector<std::string> OldAliases;  // omitted when empty
  std::vector<std::string> NewAliases;  // omitted when empty
};

struct PeerRemove {
  int64_t SiteID = 0;
};

struct PeerAdd {
  int64_t SiteID = 0;
  std::vector<std::string> RemoteSubnets;
  std::vector<Alias> Aliases;  // omitted when empty
};
struct RemovePeerData : PeerAdd {};

struct UpdatePeerData {
  int64_t SiteID = 0;
  std::vector<std::string> OldRemoteSubnets;
  std::vector<std::string> NewRemoteSubnets;
  std::vector<Alias> OldAliases;  // omitted when empty
  std::vector<Alias> NewAliases;  // omitted when empty
};

struct RelayPeerData {
  int64_t SiteID = 0;
  std::string RelayEndpoint;
  uint16_t RelayPort = 0;
};

struct UnRelayPeerData {
  int64_t SiteID = 0;
  std::string Endpoint;
};

struct LocalPeerAckData {
  int64_t SiteID = 0;
};

// The exit node of a client/wg/peer/holepunch/site/add.
struct HolepunchExitNode {
  std::string PublicKey;
  std::string Endpoint;
  uint16_t RelayPort = 0;
};
struct HolepunchAddSiteData {
  int64_t SiteID = 0;
  std::string ChainID;
  HolepunchExitNode ExitNode;
};

struct CancelChainData {
  std::string ChainID;
};

// One candidate of client/ping/exitNodes.
struct ExitNodePingCandidate {
  int64_t ExitNodeID = 0;
  std::string ExitNodeName;
  std::string Endpoint;
  double Weight = 0;
  bool WasPreviouslyConnected = false;
};
struct ExitNodeData {
  std::vector<ExitNodePingCandidate> ExitNodes;
  std::string ChainID;
};

// One measured exit node, reported in a registration.
struct ExitNodePingResult {
  int64_t ExitNodeID = 0;
  int64_t LatencyMs = 0;
  double Weight = 0;
  std::string Error;  // omitted when empty
  std::string ExitNodeName;
  std::string Endpoint;
  bool WasPreviouslyConnected = false;
};

// client/wg/register. The server reads it as a map, so the members go out sorted by name;
// backwardsCompatible belongs to the first form only and pingResults to the second.
struct RegisterData {
  std::string Agent;
  std::optional<bool> BackwardsCompatible;  // omitted when absent
  std::string ChainID;
  std::string ClientAgent;
  std::string ClientVersion;
  Json Fingerprint = Json::object();
  std::optional<std::vector<ExitNodePingResult>> PingResults;  // omitted when absent
  Json Postures = Json::object();
  std::string PublicKey;
  bool Relay = false;
  std::string UserToken;
  std::string Version;
};

// A record with a chainId member beside its own (client/wg/peer/add carries a SiteConfig
// with a chain id, client/wg/peer/relay a RelayPeerData with one, ...).
template <class T>
struct WithChainID : T {
  std::string ChainID;
};

// The body of a successful token exchange.
struct TokenData {
  std::string Token;
  std::vector<ExitNode> ExitNodes;
  std::string ServerVersion;  // read, not used
};
struct TokenResponse {
  TokenData Data;
  bool Success = false;
  std::string Message;
};

// ---- schemas ----

namespace codec {

template <>
struct Schema<Alias> {
  static constexpr std::string_view name = "Alias";
  static constexpr auto fields =
      std::make_tuple(Member("alias", &Alias::Name), Member("aliasAddress", &Alias::Address));
};

template <>
struct Schema<SiteConfig> {
  using T = SiteConfig;
  static constexpr std::string_view name = "SiteConfig";
  static constexpr auto fields = std::make_tuple(
      Member("siteId", &T::SiteID), OmitEmpty("name", &T::Name),
      OmitEmpty("endpoint", &T::Endpoint), OmitEmpty("localEndpoints", &T::LocalEndpoints),
      OmitEmpty("relayEndpoint", &T::RelayEndpoint), OmitEmpty("publicKey", &T::PublicKey),
      OmitEmpty("serverIP", &T::ServerIP), OmitEmpty("serverPort", &T::ServerPort),
      OmitEmpty("remoteSubnets", &T::RemoteSubnets), OmitEmpty("allowedIps", &T::AllowedIps),
      OmitEmpty("aliases", &T::Aliases));
};

template <>
struct Schema<ExitNodeConfig> {
  using T = ExitNodeConfig;
  static constexpr std::string_view name = "ExitNodeConfig";
  static constexpr auto fields = std::make_tuple(
      Member("connect", &T::Connect), Member("endpoint", &T::Endpoint),
      Member("relayPort", &T::RelayPort), Member("publicKey", &T::PublicKey),
      Member("serverIP", &T::ServerIP), Member("tunnelIP", &T::TunnelIP),
      OmitEmpty("aliases", &T::Aliases));
};

template <>
struct Schema<WgData> {
  using T = WgData;
  static constexpr std::string_view name = "WgData";
  static constexpr auto fields =
      std::make_tuple(Member("sites", &T::Sites), Member("tunnelIP", &T::TunnelIP),
                      Member("utilitySubnet", &T::UtilitySubnet), OmitEmpty("exitNode", &T::ExitNode));
};

template <>
struct Schema<ExitNode> {
  using T = ExitNode;
  static constexpr std::string_view name = "ExitNode";
  static constexpr auto fields =
      std::make_tuple(Member("endpoint", &T::Endpoint), Member("relayPort", &T::RelayPort),
                      Member("publicKey", &T::PublicKey), Member("siteIds", &T::SiteIds));
};
template <>
struct Schema<SyncExitNode> : Schema<ExitNode> {
  static constexpr std::string_view name = "SyncExitNode";
};

template <>
struct Schema<SyncData> {
  using T = SyncData;
  static constexpr std::string_view name = "SyncData";
  static constexpr auto fields =
      std::make_tuple(Member("sites", &T::Sites), Member("exitNodes", &T::ExitNodes),
                      OmitEmpty("exitNode", &T::ExitNode));
};

template <>
struct Schema<ClientErrorData> {
  using T = ClientErrorData;
  static constexpr std::string_view name = "ClientErrorData";
  static constexpr auto fields = std::make_tuple(
      Member("code", &T::Code), Member("message", &T::Message), Member("terminal", &T::Terminal));
};

template <>
struct Schema<ExitNodeUpdateData> {
  using T = ExitNodeUpdateData;
  static constexpr std::string_view name = "ExitNodeUpdateData";
  static constexpr auto fields = std::make_tuple(OmitEmpty("oldAliases", &T::OldAliases),
                                                 OmitEmpty("newAliases", &T::NewAliases));
};

template <>
struct Schema<PeerRemove> {
  static constexpr std::string_view name = "PeerRemove";
  static constexpr auto fields = std::make_tuple(Member("siteId", &PeerRemove::SiteID));
};

template <>
struct Schema<PeerAdd> {
  using T = PeerAdd;
  static constexpr std::string_view name = "PeerAdd";
  static constexpr auto fields =
      std::make_tuple(Member("siteId", &T::SiteID), Member("remoteSubnets", &T::RemoteSubnets),
                      OmitEmpty("aliases", &T::Aliases));
};
template <>
struct Schema<RemovePeerData> : Schema<PeerAdd> {
  static constexpr std::string_view name = "RemovePeerData";
};

template <>
struct Schema<UpdatePeerData> {
  using T = UpdatePeerData;
  static constexpr std::string_view name = "UpdatePeerData";
  static constexpr auto fields = std::make_tuple(
      Member("siteId", &T::SiteID), Member("oldRemoteSubnets", &T::OldRemoteSubnets),
      Member("newRemoteSubnets", &T::NewRemoteSubnets), OmitEmpty("oldAliases", &T::OldAliases),
      OmitEmpty("newAliases", &T::NewAliases));
};

template <>
struct Schema<RelayPeerData> {
  using T = RelayPeerData;
  static constexpr std::string_view name = "RelayPeerData";
  static constexpr auto fields =
      std::make_tuple(Member("siteId", &T::SiteID), Member("relayEndpoint", &T::RelayEndpoint),
                      Member("relayPort", &T::RelayPort));
};

template <>
struct Schema<UnRelayPeerData> {
  using T = UnRelayPeerData;
  static constexpr std::string_view name = "UnRelayPeerData";
  static constexpr auto fields =
      std::make_tuple(Member("siteId", &T::SiteID), Member("endpoint", &T::Endpoint));
};

template <>
struct Schema<LocalPeerAckData> {
  static constexpr std::string_view name = "LocalPeerAckData";
  static constexpr auto fields = std::make_tuple(Member("siteId", &LocalPeerAckData::SiteID));
};

template <>
struct Schema<HolepunchExitNode> {
  using T = HolepunchExitNode;
  static constexpr std::string_view name = "HolepunchExitNode";
  static constexpr auto fields =
      std::make_tuple(Member("publicKey", &T::PublicKey), Member("endpoint", &T::Endpoint),
                      Member("relayPort", &T::RelayPort));
};

template <>
struct Schema<HolepunchAddSiteData> {
  using T = HolepunchAddSiteData;
  static constexpr std::string_view name = "HolepunchAddSiteData";
  static constexpr auto fields =
      std::make_tuple(Member("siteId", &T::SiteID), Member("chainId", &T::ChainID),
                      Member("exitNode", &T::ExitNode));
};

template <>
struct Schema<CancelChainData> {
  static constexpr std::string_view name = "CancelChainData";
  static constexpr auto fields = std::make_tuple(Member("chainId", &CancelChainData::ChainID));
};

template <>
struct Schema<ExitNodePingCandidate> {
  using T = ExitNodePingCandidate;
  static constexpr std::string_view name = "ExitNodePingCandidate";
  static constexpr auto fields = std::make_tuple(
      Member("exitNodeId", &T::ExitNodeID), Member("exitNodeName", &T::ExitNodeName),
      Member("endpoint", &T::Endpoint), Member("weight", &T::Weight),
      Member("wasPreviouslyConnected", &T::WasPreviouslyConnected));
};

template <>
struct Schema<ExitNodeData> {
  static constexpr std::string_view name = "ExitNodeData";
  static constexpr auto fields = std::make_tuple(Member("exitNodes", &ExitNodeData::ExitNodes),
                                                 Member("chainId", &ExitNodeData::ChainID));
};

template <>
struct Schema<ExitNodePingResult> {
  using T = ExitNodePingResult;
  static constexpr std::string_view name = "ExitNodePingResult";
  static constexpr auto fields = std::make_tuple(
      Member("exitNodeId", &T::ExitNodeID), Member("latencyMs", &T::LatencyMs),
      Member("weight", &T::Weight), OmitEmpty("error", &T::Error),
      Member("exitNodeName", &T::ExitNodeName), Member("endpoint", &T::Endpoint),
      Member("wasPreviouslyConnected", &T::WasPreviouslyConnected));
};

template <>
struct Schema<RegisterData> {
  using T = RegisterData;
  static constexpr std::string_view name = "RegisterData";
  static constexpr auto fields = std::make_tuple(
      Member("agent", &T::Agent), OmitEmpty("backwardsCompatible", &T::BackwardsCompatible),
      Member("chainId", &T::ChainID), Member("clientAgent", &T::ClientAgent),
      Member("clientVersion", &T::ClientVersion), Member("fingerprint", &T::Fingerprint),
      OmitEmpty("pingResults", &T::PingResults), Member("postures", &T::Postures),
      Member("publicKey", &T::PublicKey), Member("relay", &T::Relay),
      Member("userToken", &T::UserToken), Member("version", &T::Version));
};

template <class R>
struct Schema<WithChainID<R>> {
  static constexpr std::string_view name = Schema<R>::name;
  static constexpr auto fields = std::tuple_cat(
      Schema<R>::fields, std::make_tuple(Member("chainId", &WithChainID<R>::ChainID)));
};

template <>
struct Schema<TokenData> {
  using T = TokenData;
  static constexpr std::string_view name = "TokenData";
  static constexpr auto fields =
      std::make_tuple(Member("token", &T::Token), Member("exitNodes", &T::ExitNodes),
                      Member("serverVersion", &T::ServerVersion));
};

template <>
struct Schema<TokenResponse> {
  using T = TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::make_tuple(
      Member("data", &T::Data), Member("success", &T::Success), Member("message", &T::Message));
};

}  // namespace codec
}  // namespace norvan::websocket
