// The request loop of the configuration protocol over any connected byte stream (a Unix
// socket on Linux, a pipe instance on Windows): "get=1" and "set=1" requests, each answered
// and closed by "errno=N\n\n"; an unknown operation is answered and ends the connection.
// Lines and set texts are bounded, so that a client cannot make us buffer without limit.
#pragma once

#include <cstddef>
#include <string_view>

#include "wireguard/ipc.h"

namespace norvan::wg::uapi {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read into `buf`; 0 at the end of the stream or on failure.
  virtual std::size_t Read(char* buf, std::size_t size) = 0;
  virtual bool WriteAll(std::string_view data) = 0;
};

// Serves requests until the client closes the stream, a read fails, or a request ends the
// connection. The caller closes the stream afterwards.
void ServeRequests(IpcDevice& device, ByteStream& stream);

}  // namespace norvan::wg::uapi
