/*
 * Turns a value that failed to decode into an error, naming the record and member path only when
 * the location has one.
 */
#include "websocket/codec.h"

namespace norvan::websocket::codec {

Error UnmarshalError(const Json& j, bool withNumber, const Location* at, const std::string& type) {
  std::string value = gojson::Kind(j, withNumber);
  if (at == nullptr || at->path.empty()) return gojson::UnmarshalError(value, type);
  return gojson::FieldUnmarshalError(value, at->record, at->path, type);
}

}  // namespace norvan::websocket::codec
