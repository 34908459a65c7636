// Feeds arbitrary frames to the control channel's read path: decompression, envelope
// decoding, and every payload record a handler may decode the data into.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "websocket/frame.h"
#include "websocket/messages.h"

using namespace norvan::websocket;

namespace {

template <class T>
void decodeAs(const Json& data) {
  auto r = DecodeData<T>(data);
  if (r) (void)DumpJson(EncodeData(*r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the frame kind, as the WebSocket opcode would.
  bool binary = (data[0] & 1) != 0;
  std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  auto msg = DecodeFrame(binary, payload);
  if (!msg) return 0;
  (void)EncodeEnvelope(*msg);
  (void)FormatEnvelope(*msg);
  (void)GoValue(msg->Data, true, true);
  decodeAs<WgData>(msg->Data);
  decodeAs<SyncData>(msg->Data);
  decodeAs<WithChainID<SiteConfig>>(msg->Data);
  decodeAs<ClientErrorData>(msg->Data);
  decodeAs<ExitNodeUpdateData>(msg->Data);
  decodeAs<PeerRemove>(msg->Data);
  decodeAs<PeerAdd>(msg->Data);
  decodeAs<UpdatePeerData>(msg->Data);
  decodeAs<WithChainID<RelayPeerData>>(msg->Data);
  decodeAs<WithChainID<UnRelayPeerData>>(msg->Data);
  decodeAs<WithChainID<LocalPeerAckData>>(msg->Data);
  decodeAs<HolepunchAddSiteData>(msg->Data);
  decodeAs<CancelChainData>(msg->Data);
  decodeAs<ExitNodeData>(msg->Data);
  decodeAs<ExitNodeConfig>(msg->Data);
  decodeAs<TokenResponse>(msg->Data);
  return 0;
}
