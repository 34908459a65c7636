// One WebSocket client connection (ws or wss, directly or through an HTTP CONNECT proxy),
// with the blocking, deadline-driven interface the channel's tasks use: one reader, any
// number of writers (serialised here), a read deadline that pongs and reads move forward.
//
// Threads: each connection runs its own I/O thread, which alone touches the socket; the
// public methods post work to it and wait for the result. The pong handler runs on the I/O
// thread and must not block. Destroying the connection closes it and joins its thread; a
// connection must not be destroyed from its own pong handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace norvan::websocket {

struct DialOptions {
  std::string url;                   // ws://host[:port]/path?query or wss://...
  std::optional<std::string> proxy;  // http://[user:password@]host:port, or direct
  bool skipTLSVerify = false;        // otherwise the system trust store and the host name
  Duration handshakeTimeout = std::chrono::seconds(45);  // the whole dial
  ContextPtr cancel;                 // ends a dial in progress (optional)
  std::size_t maxMessageBytes = 16u << 20;
};

// The peer closed the connection (with a close frame, or abruptly: 1006). Text:
// "websocket: close 1011 (internal server error): reason".
struct CloseError : ErrorPayload {
  int Code = 0;
  std::string Text;
  CloseError(int code, std::string text) : Code(code), Text(std::move(text)) {}
};

// The server answered the upgrade request with a status other than 101.
struct HandshakeStatus : ErrorPayload {
  int StatusCode = 0;
  explicit HandshakeStatus(int status) : StatusCode(status) {}
};

// One received data message. A message over maxMessageBytes is read to its end and
// reported with tooLarge set and an empty payload, so the connection survives it.
struct Frame {
  bool binary = false;
  bool tooLarge = false;
  std::size_t size = 0;
  std::string payload;
};

class Conn {
 public:
  // Dials and completes the WebSocket handshake; errors read like "dial tcp
  // 127.0.0.1:9: connect: connection refused" and carry HandshakeStatus when the server
  // refused the upgrade.
  static Result<std::shared_ptr<Conn>> Dial(const DialOptions& options);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Blocks for the next data message; control frames are answered inside. Only one reader.
  Result<Frame> Read();
  // Reads fail with an i/o timeout once `timeout` has passed from now (the connection is
  // then closed); a later call replaces the deadline. A duration, not a time: the deadline
  // runs on the connection's I/O clock beside its socket waits, whatever clock the caller keeps.
  void SetReadTimeout(Duration timeout);
  void SetPongHandler(std::function<void()> handler);

  Status WriteText(std::string text, Duration timeout);
  // A ping control frame with an empty payload.
  Status WritePing(Duration timeout);
  // The closing handshake: a close frame with `code` and no reason, then the peer's answer
  // for at most `timeout`.
  Status WriteClose(uint16_t code, Duration timeout);

  // Closes the socket; pending and later operations fail. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "websocket: close 1000 (normal)", "websocket: close 4000: reason", ...
Error MakeCloseError(int code, std::string text);

}  // namespace norvan::websocket
