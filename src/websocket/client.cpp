#include "websocket/client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/timer.h"
#include "base/task_group.h"
#include "logger/logger.h"
#include "websocket/conn.h"
#include "websocket/frame.h"
#include "websocket/token.h"
#include "websocket/url.h"

namespace norvan::websocket {

using namespace std::chrono_literals;

namespace {

// Whether the current thread runs a handler, so that Disconnect called from there does not
// wait for itself.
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

ClientOption WithPingDataProvider(PingDataProvider provider) {
  ClientOption o;
  o.pingData = std::move(provider);
  return o;
}

ClientOption WithScheduler(Scheduler& scheduler) {
  ClientOption o;
  o.scheduler = &scheduler;
  return o;
}

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string id, std::string secret, std::string userToken, std::string endpoint, Duration pingInterval,
       PingDataProvider pingData, Scheduler& scheduler)
      : scheduler_(scheduler),
        id_(std::move(id)),
        secret_(std::move(secret)),
        endpoint_(std::move(endpoint)),
        pingInterval_(pingInterval),
        pongWait_(std::max<Duration>(2 * pingInterval, 20s)),
        getPingData_(std::move(pingData)),
        userToken_(std::move(userToken)) {}

  // ---- tasks ----

  // A task holds the channel's state, so the last owner may let go while tasks still end.
  Status go(std::function<void()> fn) {
    return tasks_.Go([self = shared_from_this(), fn = std::move(fn)] { fn(); });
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
    if (auto st = go([this] { connectWithRetry(); }); !st) {
      logger::Error("websocket: Failed to start connecting: {}. Retrying in {}...", st.error(),
                    gofmt::FormatDuration(kReconnectInterval));
      {
        std::lock_guard lock(connectMu_);
        connecting_ = false;
      }
      std::weak_ptr<Impl> weak = weak_from_this();
      scheduler_.After(kReconnectInterval, [weak] {
        if (auto self = weak.lock()) self->startConnecting();
      });
    }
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
      SleepFor(done_.ctx, kReconnectInterval, scheduler_);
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
    c->SetReadTimeout(pongWait_);
    Conn* raw = c.get();  // the pong handler runs on the connection's own thread
    c->SetPongHandler([raw, wait = pongWait_] { raw->SetReadTimeout(wait); });
    if (auto st = go([this, c] { readLoop(c); }); !st) {
      // Without a reader the connection is of no use: drop it and try again.
      logger::Error("websocket: Failed to start reading: {}", st.error());
      reconnect(c);
      return {};
    }

    if (auto cb = callback(onConnect_)) {
      if (auto st = cb(); !st) logger::Error("websocket: OnConnect callback failed: {}", st.error());
    }
    return {};
  }

  // ---- reading ----

  void readLoop(const std::shared_ptr<Conn>& c) {
    // Reads before looking at the shutdown flag: a connection closed before its reader got
    // going still ends in the read error, and its log line, that every other one ends in.
    do {
      auto frame = c->Read();
      if (!frame) {
        logReadError(frame.error());
        break;
      }
      c->SetReadTimeout(pongWait_);
      handleFrame(*frame);
    } while (!isDone());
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
    if (auto st = go([this, ctx = pingDone_.ctx] { pingLoop(ctx); }); !st) {
      logger::Error("websocket: Failed to start pings: {}", st.error());
      pingStarted_ = false;
    }
  }

  void stopPing() {
    std::lock_guard lock(pingMu_);
    if (pingDone_.cancel) pingDone_.cancel();
    pingStarted_ = false;
  }

  void pingLoop(const ContextPtr& ctx) {
    sendPing();
    Ticker ticker(pingInterval_, scheduler_);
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
                               scheduler_.WallNow().time_since_epoch()).count();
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
  //
  // A repeated send has no thread of its own: the scheduler wakes it at each tick and
  // puts it on the due list, and the channel's one sender task sends for every due sender
  // in turn (frames share the write lock anyway) and ends when none is left. So any number
  // of senders costs at most one thread, and none while nothing is due.

  struct Sender {
    enum class Step { First, Tick, Pause };

    std::string type;
    Duration interval{};
    int maxAttempts = 0;
    std::function<void()> onEnded;
    CancelableContext stop;

    // Used only by the sender task and the timer callback, which never run it at once.
    Step step = Step::First;
    int attempts = 0;
    MonoTime lastTick{};

    std::mutex mu;  // the fields below
    Json data;
    bool ended = false;
    std::optional<AfterFuncHandle> timer;
  };

  IntervalSender sendInterval(std::string type, Json data, Duration interval, int maxAttempts,
                              std::function<void()> onEnded) {
    auto sender = std::make_shared<Sender>();
    sender->type = std::move(type);
    sender->interval = interval;
    sender->maxAttempts = maxAttempts;
    sender->onEnded = std::move(onEnded);
    sender->data = std::move(data);
    sender->stop = WithCancel(done_.ctx);
    makeDue(sender);
    std::weak_ptr<Impl> weak = weak_from_this();
    IntervalSender out;
    out.stop = [weak, sender] {
      sender->stop.cancel();
      bool waiting = false;
      {
        std::lock_guard lock(sender->mu);
        if (sender->timer) waiting = sender->timer->Stop();
        sender->timer.reset();
      }
      // A sender waiting for its next tick ends on the sender task, which reports it.
      if (auto self = weak.lock(); self && waiting) self->makeDue(sender);
    };
    out.update = [sender](Json value) {
      std::lock_guard lock(sender->mu);
      if (sender->ended) return;
      mergeData(sender->data, std::move(value));
    };
    return out;
  }

  void makeDue(const std::shared_ptr<Sender>& s) {
    {
      std::lock_guard lock(dueMu_);
      due_.push_back(s);
      if (senderTaskRunning_) return;
      senderTaskRunning_ = true;
    }
    startSenderTask();
  }

  void startSenderTask() {
    auto st = go([this] { runDueSenders(); });
    if (st) return;
    {
      std::lock_guard lock(dueMu_);
      senderTaskRunning_ = false;
    }
    if (isDone()) return;  // closing: the due senders end with the channel
    logger::Error("websocket: Failed to start the message sender: {}", st.error());
    std::weak_ptr<Impl> weak = weak_from_this();
    scheduler_.After(std::chrono::seconds(1), [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->dueMu_);
        if (self->senderTaskRunning_ || self->due_.empty()) return;
        self->senderTaskRunning_ = true;
      }
      self->startSenderTask();
    });
  }

  void runDueSenders() {
    for (;;) {
      std::shared_ptr<Sender> s;
      {
        std::lock_guard lock(dueMu_);
        if (due_.empty()) {
          senderTaskRunning_ = false;
          return;
        }
        s = std::move(due_.front());
        due_.pop_front();
      }
      runStep(s);
    }
  }

  // One step of a sender: its first send, a tick, or the end of a pause.
  void runStep(const std::shared_ptr<Sender>& s) {
    if (s->stop.ctx->Done()) return endSender(s);
    switch (s->step) {
      case Sender::Step::First:
        s->lastTick = scheduler_.Now();
        sendOnce(*s);
        break;
      case Sender::Step::Tick:
        if (s->maxAttempts != -1 && s->attempts >= s->maxAttempts) {
          logger::Info("websocket: SendMessageInterval timed out after {} attempts for message type: {}",
                       s->maxAttempts, s->type);
          return endSender(s);
        }
        sendOnce(*s);
        break;
      case Sender::Step::Pause:
        break;
    }
    // While disconnected on purpose the sender pauses in steps of 500 ms.
    if (isDisconnected_) return wake(s, Sender::Step::Pause, scheduler_.Now() + std::chrono::milliseconds(500));
    // Ticks keep their cadence; ticks missed meanwhile come as one at once, as a ticker
    // whose receiver lagged delivers them.
    MonoTime now = scheduler_.Now();
    MonoTime next = s->lastTick + s->interval;
    if (next <= now) {
      auto missed = (now - s->lastTick) / s->interval;
      s->lastTick += missed * s->interval;
      next = now;
    } else {
      s->lastTick = next;
    }
    wake(s, Sender::Step::Tick, next);
  }

  void sendOnce(Sender& s) {
    if (isDisconnected_ || !currentConn()) return;  // not counted
    Json data;
    {
      std::lock_guard lock(s.mu);
      data = s.data;
    }
    if (auto st = sendMessage(s.type, std::move(data)); !st) {
      logger::Error("websocket: Failed to send message: {}", st.error());
    }
    ++s.attempts;
  }

  // Puts the sender back on the due list at `when`.
  void wake(const std::shared_ptr<Sender>& s, Sender::Step step, MonoTime when) {
    s->step = step;
    {
      std::lock_guard lock(s->mu);
      // Checked under the lock the stop function takes after cancelling: either the stop
      // finds this timer and cancels it, or this step sees the stop.
      if (!s->stop.ctx->Done()) {
        std::weak_ptr<Impl> weak = weak_from_this();
        s->timer = AfterFunc(std::max(when - scheduler_.Now(), Duration::zero()), [weak, s] {
          if (auto self = weak.lock()) self->makeDue(s);
        }, scheduler_);
        return;
      }
    }
    endSender(s);
  }

  void endSender(const std::shared_ptr<Sender>& s) {
    std::function<void()> onEnded;
    {
      std::lock_guard lock(s->mu);
      if (s->ended) return;
      s->ended = true;
      if (s->timer) s->timer->Stop();
      s->timer.reset();
      onEnded = std::move(s->onEnded);
    }
    // A channel that closes takes its senders along unannounced.
    if (onEnded && !isDone()) onEnded();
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

  Scheduler& scheduler_;  // outlives the channel (WithScheduler)

  // Credentials, fixed at creation (the user token lives under the token lock).
  const std::string id_;
  const std::string secret_;
  const std::string endpoint_;
  const Duration pingInterval_;
  const Duration pongWait_;
  const PingDataProvider getPingData_;

  CancelableContext done_ = WithCancel(Context::Background());
  TaskGroup tasks_;

  std::mutex dueMu_;  // the senders whose step is due, and whether the sender task runs
  std::deque<std::shared_ptr<Sender>> due_;
  bool senderTaskRunning_ = false;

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
  Scheduler* scheduler = &SystemScheduler();
  for (auto& o : options) {
    if (o.pingData) pingData = std::move(o.pingData);
    if (o.scheduler != nullptr) scheduler = o.scheduler;
  }
  impl_ = std::make_shared<Impl>(std::move(id), std::move(secret), std::move(userToken), std::move(endpoint),
                                 pingInterval, std::move(pingData), *scheduler);
}

Client::~Client() {
  impl_->close();
  // From here on no task starts (a tick that fires now finds the group closed), and a
  // destructor running on one of the channel's own tasks does not wait for itself.
  impl_->tasks_.Close();
  if (!impl_->tasks_.InTask()) impl_->tasks_.Wait();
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

IntervalSender Client::SendMessageInterval(std::string type, Json data, Duration interval, int maxAttempts,
                                          std::function<void()> onEnded) {
  return impl_->sendInterval(std::move(type), std::move(data), interval, maxAttempts, std::move(onEnded));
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
