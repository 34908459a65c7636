// The control channel to the control server: exchanges the client's credentials for a
// session token, holds one WebSocket connection, hands each incoming message to the handler
// registered for its type, sends messages once or repeatedly until stopped, keeps the
// connection alive with pings and reconnects (every 3 s) until it is closed. Its time (ping
// timestamps, ticks, reconnect waits, send pacing) comes from one Scheduler, the system's
// unless WithScheduler names another; the connection's socket deadlines run on its own I/O
// clock.
//
// Threads (all owned here, counted, and ended by Close):
//  - the connect task, at most one at a time: token exchange, dial, then onConnect;
//  - one read task per connection, on which the handlers run one at a time in arrival order
//    (a slow handler delays later messages; pings are skipped while one runs);
//  - the ping task, once started;
//  - the sender task, while repeated sends are due: the scheduler wakes each
//    SendMessageInterval sender at its ticks and this one task sends for all of them.
// Tasks run in a TaskGroup; a task that cannot be started is logged and retried later.
// Locks: the token lock (token, exit nodes, user token; onTokenUpdate runs under it, so it
// must not call SetUserToken), the connection lock, the handlers lock, the write lock that
// serialises every frame written, and small locks of single flags. A handler must not call
// Disconnect or destroy the client; it may send messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "websocket/messages.h"

namespace norvan {
class Scheduler;
}

namespace norvan::websocket {

using MessageHandler = std::function<void(const WSMessage&)>;
// Members (a JSON object) added to every ping's data.
using PingDataProvider = std::function<Json()>;

struct ClientOption {
  PingDataProvider pingData;
  Scheduler* scheduler = nullptr;
};
ClientOption WithPingDataProvider(PingDataProvider provider);
// The time the channel reads and waits on; it must outlive the client and its tasks.
ClientOption WithScheduler(Scheduler& scheduler);

// The two functions SendMessageInterval returns. stop ends the sender (again: no effect);
// update merges a value into the data sent from the next tick on (JSON objects merge member
// by member, anything else replaces the data) and returns once the sender has it.
struct IntervalSender {
  std::function<void()> stop;
  std::function<void(Json)> update;
};

class Client {
 public:
  static constexpr Duration kReconnectInterval = std::chrono::seconds(3);
  static constexpr Duration kWriteTimeout = std::chrono::seconds(10);
  static constexpr Duration kHandshakeTimeout = std::chrono::seconds(45);
  static constexpr std::string_view kClientType = "client";

  // pongWait, the read deadline after each message or pong, is the larger of twice the
  // ping interval and 20 s.
  Client(std::string id, std::string secret, std::string userToken, std::string endpoint,
         Duration pingInterval, std::vector<ClientOption> options = {});
  // Closes the channel and waits for its tasks (a handler in progress included).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Adds or replaces the handler of a message type. Register before Connect.
  void RegisterHandler(std::string type, MessageHandler handler);
  // Called after every successful connection, on the connect task; an error is only logged.
  void OnConnect(std::function<Status()> callback);
  // Called with every newly fetched session token and its exit nodes, under the token lock.
  void OnTokenUpdate(std::function<void(const std::string&, const std::vector<ExitNode>&)> callback);
  // Called on every authentication failure (token exchange 401/403, WebSocket 401).
  void OnAuthError(std::function<void(int, const std::string&)> callback);

  // Starts connecting in the background (after Disconnect too) and returns at once.
  Status Connect();
  // One envelope with this type and data. Errors: "not connected", or the write error.
  Status SendMessage(std::string_view type, Json data);
  // Sends now and then every `interval` until stopped, until `maxAttempts` sends (-1: no
  // limit) have been made, or until Close. Sends are skipped, and not counted, while there
  // is no connection; while disconnected on purpose the sender pauses. Senders have no
  // thread of their own (see the file comment). `onEnded`, when given, is called once when
  // the sender ends by itself or by its stop function (never from inside stop, and not when
  // the channel is closed first), on the channel's sender task with no lock held.
  IntervalSender SendMessageInterval(std::string type, Json data, Duration interval, int maxAttempts,
                                     std::function<void()> onEnded = nullptr);
  // Starts the ping task (a ping at once, then every ping interval); no effect while it runs.
  void StartPingMonitor();
  // The next connection attempt fetches a new session token with this user token.
  void SetUserToken(std::string token);
  // A resumable disconnect: stops pings, waits for a running handler, closes the connection
  // with status 1000 and does not reconnect until Connect.
  Status Disconnect();
  // The final shutdown; a second call does nothing.
  Status Close();

  bool IsConnected() const;
  int64_t ConfigVersion() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvan::websocket
