#include "websocket/client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/timer.h"
#include "base/waitgroup.h"
#include "logger/logger.h"
#include "websocket/conn.h"
#include "websocket/frame.h"
#include "websocket/token.h"
#include "websocket/url.h"

namespace norvan::websocket {

using namespace std::chrono_literals;

namespace {

// The client whose task the current thread runs, and whether it is inside a handler; so
// that a destructor or Disconnect called from there does not wait for itself.
thread_local const Client::Impl* currentTaskOwner = nullptr;
thread_local bool insideHandler = false;

bool skipTLSVerify() {
  const char* v = std::getenv("SKIP_TLS_VERIFY");
  return v != nullptr && std::string_view(v) == "true";
}

bool isNormalClose(const Error& err) {
  const auto* ce = err.As<CloseError>();
  return ce == nullptr || ce->Code == 1000 || ce->Code == 1001 || ce->Code == 1006;
}

// Objects merge member by member; anything else replaces.
void mergeData(Json& current, Json update) {
  if (current.is_object() && update.is_object()) {
    for (auto it = update.begin(); it != update.end(); ++it) current[it.key()] = std::move(it.value());
  } else {
    current = std::move(update);
  }
}

}  // namespace

ClientOption WithPingDataProvider(PingDataProvider provider) { return ClientOption{std::move(provider)}; }

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string id, std::string secret, std::string userToken, std::string endpoint, Duration pingInterval,
       PingDataProvider pingData)
      : id_(std::move(id)),
        secret_(std::move(secret)),
        endpoint_(std::move(endpoint)),
        pingInterval_(pingInterval),
        pongWait_(std::max<Duration>(2 * pingInterval, 20s)),
        getPingData_(std::move(pingData)),
        userToken_(std::move(userToken)) {}

  // ---- tasks ----

  void go(std::function<void()> fn) {
    tasks_.Add();
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      currentTaskOwner = self.get();
      fn();
      currentTaskOwner = nullptr;
      self->tasks_.Done();
    }).detach();
  }

  // ---- connection state ----

  std::shared_ptr<Conn> currentConn() const {
    std::lock_guard lock(connMu_);
    return conn_;
  }

  void setConnected(bool v) {
    std::unique_lock lock(connectedMu_);
    isConnected_ = v;
  }

  bool isDone() const { return done_.ctx->Done(); }

  // Starts the connect task unless one runs or a connection exists.
  void startConnecting() {
    {
      std::lock_guard lock(connectMu_);
      if (connecting_ || isDone()) return;
      if (currentConn()) return;
      connecting_ = true;
    }
    go([this] { connectWithRetry(); });
  }

  void connectWithRetry() {
    for (;;) {
      {
        // Checked under the lock Connect and Disconnect take, so neither is lost.
        std::lock_guard lock(connectMu_);
        if (isDone() || isDisconnected_) {
          connecting_ = false;
          return;
        }
      }
      auto st = establishConnection();
      if (st) return;
      if (isDone() || isDisconnected_) continue;  // ended on purpose: nothing to report
      if (const auto* auth = st.error().As<AuthError>()) {
        logger::Error("Authentication failed: {}. Terminating tunnel and retrying...", st.error());
        if (auto cb = callback(onAuthError_)) cb(auth->StatusCode, auth->Message);
      } else {
        logger::Error("websocket: Failed to connect: {}. Retrying in {}...", st.error(),
                      gofmt::FormatDuration(kReconnectInterval));
      }
      done_.ctx->WaitFor(kReconnectInterval);
    }
  }

  Status establishConnection() {
    std::string token;
    std::string userToken;
    {
      std::unique_lock lock(tokenMu_);
      if (token_.empty() || forceNewToken_) {
        TokenRequest request;
        request.baseURL = endpoint_;
        request.clientID = id_;
        request.secret = secret_;
        request.userToken = userToken_;
        request.cancel = done_.ctx;
        auto res = getToken(request);
        if (!res) return Fail(Error::Wrap("failed to get token", res.error()));
        token_ = std::move(res->token);
        exitNodes_ = std::move(res->exitNodes);
        forceNewToken_ = false;
        if (auto cb = callback(onTokenUpdate_)) cb(token_, exitNodes_);
      }
      token = token_;
      userToken = userToken_;
    }

    auto url = WebSocketURL(endpoint_, kClientType, token, userToken);
    if (!url) return std::unexpected(url.error());
    DialOptions options;
    options.url = *url;
    options.handshakeTimeout = kHandshakeTimeout;
    options.cancel = done_.ctx;
    options.maxMessageBytes = kMaxMessageBytes;
    options.skipTLSVerify = skipTLSVerify();
    if (options.skipTLSVerify) {
      logger::Debug("websocket: WebSocket TLS certificate verification disabled via SKIP_TLS_VERIFY environment variable");
    }
    if (auto target = ParseURL(*url)) {
      options.proxy = ProxyFor(ProxyEnvironment::FromEnvironment(), target->scheme, target->host,
                               target->EffectivePort());
    }

    auto dialed = Conn::Dial(options);
    if (!dialed) {
      const auto* hs = dialed.error().As<HandshakeStatus>();
      if (hs != nullptr && hs->StatusCode == 401) {
        logger::Error("websocket: WebSocket connection rejected with 401 Unauthorized");
        std::unique_lock lock(tokenMu_);
        forceNewToken_ = true;
        return Fail(MakeAuthError(401, "WebSocket connection unauthorized"));
      }
      return Fail(Error::Wrap("failed to connect to WebSocket", dialed.error()));
    }
    std::shared_ptr<Conn> c = *dialed;
    {
      // Close and Disconnect look at the connection under these locks after setting their
      // flags, so a connection made meanwhile is either seen by them or dropped here.
      std::lock_guard connectLock(connectMu_);
      std::lock_guard lock(connMu_);
      if (isDone() || isDisconnected_) {
        c->Close();
        return Fail(ErrCanceled());
      }
      conn_ = c;
      connecting_ = false;
    }
    setConnected(true);
    c->SetReadDeadline(MonoClock::now() + pongWait_);
    Conn* raw = c.get();  // the pong handler runs on the connection's own thread
    c->SetPongHandler([raw, wait = pongWait_] { raw->SetReadDeadline(MonoClock::now() + wait); });
    go([this, c] { readLoop(c); });

    if (auto cb = callback(onConnect_)) {
      if (auto st = cb(); !st) logger::Error("websocket: OnConnect callback failed: {}", st.error());
    }
    return {};
  }

  // ---- reading ----

  void readLoop(const std::shared_ptr<Conn>& c) {
    while (!isDone()) {
      auto frame = c->Read();
      if (!frame) {
        logReadError(frame.error());
        break;
      }
      c->SetReadDeadline(MonoClock::now() + pongWait_);
      handleFrame(*frame);
    }
    c->Close();
    if (!isDone()) reconnect(c);
  }

  void logReadError(const Error& err) {
    if (isDone()) {
      logger::Debug("websocket: connection closed during shutdown");
    } else if (isDisconnected_) {
      logger::Debug("websocket:  connection closed: client was explicitly disconnected");
    } else if (!isNormalClose(err)) {
      logger::Error("websocket: read error: {}", err);
    } else {
      logger::Debug("websocket: connection closed: {}", err);
    }
  }

  void handleFrame(const Frame& frame) {
    if (frame.tooLarge) {
      logger::Error("websocket: dropping message of {} bytes, larger than the limit of {} bytes", frame.size,
                    kMaxMessageBytes);
      return;
    }
    auto msg = DecodeFrame(frame.binary, frame.payload);
    if (!msg) {
      logger::Error("websocket: {}", msg.error());
      return;
    }
    {
      std::unique_lock lock(configVersionMu_);
      configVersion_ = msg->ConfigVersion;
    }
    logger::Debug("websocket: setting config version to {}", msg->ConfigVersion);
    if (msg->Type.empty()) {
      logger::Debug("websocket: ignoring message without type");
      return;
    }
    dispatch(*msg);
  }

  void dispatch(const WSMessage& msg) {
    MessageHandler handler;
    {
      std::shared_lock lock(handlersMu_);
      auto it = handlers_.find(msg.Type);
      if (it == handlers_.end()) return;
      handler = it->second;
    }
    {
      std::lock_guard lock(inFlightMu_);
      ++handlersInFlight_;
      processingMessage_ = true;
    }
    insideHandler = true;
    try {
      handler(msg);
    } catch (const std::exception& e) {
      // A handler is ours, but the data it chews on is not: one bad message must not end
      // the read task.
      logger::Error("websocket: handler for {} failed: {}", msg.Type, e.what());
    } catch (...) {
      logger::Error("websocket: handler for {} failed", msg.Type);
    }
    insideHandler = false;
    {
      std::lock_guard lock(inFlightMu_);
      --handlersInFlight_;
      processingMessage_ = handlersInFlight_ > 0;
    }
    inFlightCv_.notify_all();
  }

  void reconnect(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(connMu_);
      if (conn_ != c) return;  // someone else already dealt with this connection
      conn_.reset();
    }
    setConnected(false);
    c->Close();
    if (isDisconnected_) {
      logger::Debug("websocket: websocket: Not reconnecting: client was explicitly disconnected");
      return;
    }
    if (isDone()) return;
    startConnecting();
  }

  // ---- writing ----

  Status writeEnvelope(const std::shared_ptr<Conn>& c, const WSMessage& msg) {
    std::lock_guard lock(writeMu_);
    return c->WriteText(EncodeEnvelope(msg), kWriteTimeout);
  }

  Status sendMessage(std::string_view type, Json data) {
    std::shared_ptr<Conn> c = isDisconnected_ ? nullptr : currentConn();
    if (!c) return Fail("not connected");
    logger::Debug("websocket: Sending message: {}, data: {}", type, GoValue(data, false, /*redact=*/true));
    return writeEnvelope(c, WSMessage{std::string(type), std::move(data), 0});
  }

  // ---- pings ----

  void startPing() {
    std::lock_guard lock(pingMu_);
    if (pingStarted_) return;
    pingStarted_ = true;
    pingDone_ = WithCancel(done_.ctx);
    go([this, ctx = pingDone_.ctx] { pingLoop(ctx); });
  }

  void stopPing() {
    std::lock_guard lock(pingMu_);
    if (pingDone_.cancel) pingDone_.cancel();
    pingStarted_ = false;
  }

  void pingLoop(const ContextPtr& ctx) {
    sendPing();
    Ticker ticker(pingInterval_);
    while (ticker.C().Recv(ctx) && !ctx->Done()) sendPing();
  }

  Json pingData() {
    // Built sorted by key, as the server's map would print it.
    std::map<std::string, Json> members;
    if (getPingData_) {
      Json extra = getPingData_();
      if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) members[it.key()] = it.value();
      }
    }
    members["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(
                               WallClock::now().time_since_epoch()).count();
    {
      std::shared_lock lock(tokenMu_);
      members["userToken"] = userToken_;
    }
    Json data = Json::object();
    for (auto& [k, v] : members) data[k] = std::move(v);
    return data;
  }

  void sendPing() {
    std::shared_ptr<Conn> c = isDisconnected_ ? nullptr : currentConn();
    if (!c) return;
    {
      std::lock_guard lock(inFlightMu_);
      if (processingMessage_) {
        logger::Debug("websocket: Skipping ping, message is being processed");
        return;
      }
    }
    WSMessage msg{std::string(msgtype::kPing), pingData(), currentConfigVersion()};
    logger::Debug("websocket: Sending ping: {}", FormatEnvelope(msg));
    Status st;
    {
      std::lock_guard lock(writeMu_);
      st = c->WriteText(EncodeEnvelope(msg), kWriteTimeout);
      if (st) (void)c->WritePing(kWriteTimeout);
    }
    if (!st && !isDone()) {
      logger::Error("websocket: Ping failed: {}", st.error());
      reconnect(c);
    }
  }

  int64_t currentConfigVersion() const {
    std::shared_lock lock(configVersionMu_);
    return configVersion_;
  }

  // ---- repeated sends ----

  struct Sender {
    std::mutex mu;
    Json data;
    bool ended = false;
    CancelableContext stop;
  };

  IntervalSender sendInterval(std::string type, Json data, Duration interval, int maxAttempts) {
    auto sender = std::make_shared<Sender>();
    sender->data = std::move(data);
    sender->stop = WithCancel(done_.ctx);
    go([this, sender, type = std::move(type), interval, maxAttempts] {
      runSender(*sender, type, interval, maxAttempts);
      std::lock_guard lock(sender->mu);
      sender->ended = true;
    });
    IntervalSender out;
    out.stop = [sender] { sender->stop.cancel(); };
    out.update = [sender](Json value) {
      std::lock_guard lock(sender->mu);
      if (sender->ended) return;
      mergeData(sender->data, std::move(value));
    };
    return out;
  }

  void runSender(Sender& s, const std::string& type, Duration interval, int maxAttempts) {
    int attempts = 0;
    auto sendOnce = [&] {
      if (isDisconnected_ || !currentConn()) return;  // not counted
      Json data;
      {
        std::lock_guard lock(s.mu);
        data = s.data;
      }
      if (auto st = sendMessage(type, std::move(data)); !st) {
        logger::Error("websocket: Failed to send message: {}", st.error());
      }
      ++attempts;
    };
    sendOnce();
    Ticker ticker(interval);
    const ContextPtr& stopped = s.stop.ctx;
    for (;;) {
      if (!ticker.C().Recv(stopped) || stopped->Done()) return;
      if (maxAttempts != -1 && attempts >= maxAttempts) {
        logger::Info("websocket: SendMessageInterval timed out after {} attempts for message type: {}", maxAttempts,
                     type);
        return;
      }
      sendOnce();
      while (isDisconnected_) {
        if (stopped->WaitFor(500ms)) return;
      }
    }
  }

  // ---- shutdown ----

  Status disconnect() {
    {
      std::lock_guard lock(connectMu_);
      isDisconnected_ = true;
    }
    setConnected(false);
    stopPing();
    if (!insideHandler) {
      std::unique_lock lock(inFlightMu_);
      inFlightCv_.wait(lock, [&] { return handlersInFlight_ == 0; });
    }
    std::shared_ptr<Conn> c = currentConn();
    if (!c) return {};
    Status st;
    {
      std::lock_guard lock(writeMu_);
      st = c->WriteClose(1000, 1s);
    }
    c->Close();
    std::lock_guard lock(connMu_);
    if (conn_ == c) conn_.reset();
    return st;
  }

  Status close() {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard connectLock(connectMu_);
      if (isDone()) return {};
      done_.cancel();
      std::lock_guard lock(connMu_);
      c = std::move(conn_);
    }
    setConnected(false);
    if (!c) return {};
    Status st;
    {
      std::lock_guard lock(writeMu_);
      st = c->WriteClose(1000, 1s);
    }
    c->Close();
    return st;
  }

  template <class F>
  F callback(const F& f) {
    std::lock_guard lock(callbacksMu_);
    return f;
  }

  // Credentials, fixed at creation (the user token lives under the token lock).
  const std::string id_;
  const std::string secret_;
  const std::string endpoint_;
  const Duration pingInterval_;
  const Duration pongWait_;
  const PingDataProvider getPingData_;

  CancelableContext done_ = WithCancel(Context::Background());
  WaitGroup tasks_;

  // Guards connecting_ and the transitions of isDisconnected_ and done_.
  mutable std::mutex connectMu_;
  bool connecting_ = false;
  std::atomic<bool> isDisconnected_{false};

  mutable std::mutex connMu_;
  std::shared_ptr<Conn> conn_;
  mutable std::shared_mutex connectedMu_;
  bool isConnected_ = false;

  std::shared_mutex handlersMu_;
  std::map<std::string, MessageHandler, std::less<>> handlers_;

  std::mutex callbacksMu_;
  std::function<Status()> onConnect_;
  std::function<void(const std::string&, const std::vector<ExitNode>&)> onTokenUpdate_;
  std::function<void(int, const std::string&)> onAuthError_;

  std::mutex writeMu_;

  mutable std::shared_mutex configVersionMu_;
  int64_t configVersion_ = 0;

  mutable std::shared_mutex tokenMu_;
  std::string userToken_;
  std::string token_;
  std::vector<ExitNode> exitNodes_;
  bool forceNewToken_ = false;

  std::mutex inFlightMu_;
  std::condition_variable inFlightCv_;
  int handlersInFlight_ = 0;
  bool processingMessage_ = false;

  std::mutex pingMu_;
  bool pingStarted_ = false;
  CancelableContext pingDone_;
};

Client::Client(std::string id, std::string secret, std::string userToken, std::string endpoint,
               Duration pingInterval, std::vector<ClientOption> options) {
  PingDataProvider pingData;
  for (auto& o : options) {
    if (o.pingData) pingData = std::move(o.pingData);
  }
  impl_ = std::make_shared<Impl>(std::move(id), std::move(secret), std::move(userToken), std::move(endpoint),
                                 pingInterval, std::move(pingData));
}

Client::~Client() {
  impl_->close();
  if (currentTaskOwner != impl_.get()) impl_->tasks_.Wait();
}

void Client::RegisterHandler(std::string type, MessageHandler handler) {
  std::unique_lock lock(impl_->handlersMu_);
  impl_->handlers_[std::move(type)] = std::move(handler);
}

void Client::OnConnect(std::function<Status()> callback) {
  std::lock_guard lock(impl_->callbacksMu_);
  impl_->onConnect_ = std::move(callback);
}

void Client::OnTokenUpdate(std::function<void(const std::string&, const std::vector<ExitNode>&)> callback) {
  std::lock_guard lock(impl_->callbacksMu_);
  impl_->onTokenUpdate_ = std::move(callback);
}

void Client::OnAuthError(std::function<void(int, const std::string&)> callback) {
  std::lock_guard lock(impl_->callbacksMu_);
  impl_->onAuthError_ = std::move(callback);
}

Status Client::Connect() {
  {
    std::lock_guard lock(impl_->connectMu_);
    impl_->isDisconnected_ = false;
  }
  impl_->startConnecting();
  return {};
}

Status Client::SendMessage(std::string_view type, Json data) { return impl_->sendMessage(type, std::move(data)); }

IntervalSender Client::SendMessageInterval(std::string type, Json data, Duration interval, int maxAttempts) {
  return impl_->sendInterval(std::move(type), std::move(data), interval, maxAttempts);
}

void Client::StartPingMonitor() { impl_->startPing(); }

void Client::SetUserToken(std::string token) {
  std::unique_lock lock(impl_->tokenMu_);
  impl_->userToken_ = std::move(token);
  impl_->forceNewToken_ = true;
}

Status Client::Disconnect() { return impl_->disconnect(); }
Status Client::Close() { return impl_->close(); }

bool Client::IsConnected() const {
  std::shared_lock lock(impl_->connectedMu_);
  return impl_->isConnected_;
}

int64_t Client::ConfigVersion() const { return impl_->currentConfigVersion(); }

}  // namespace norvan::websocket
