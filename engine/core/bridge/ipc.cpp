#include "core/bridge/ipc.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <vector>

#include "base/json_plain.hpp"
#include "base/log.hpp"
#include "core/bridge/detail/beast.hpp"
#include "core/bridge/ws/connection.hpp"
#include "platform/listen_socket.hpp"
#include "platform/socket.hpp"

namespace core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

log::Logger& logger() { return log::get("orvel.ipc"); }

constexpr auto kReadyTimeout = std::chrono::milliseconds(3000);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(20);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);  // after a failed accept (no descriptor free...)
// Connections that have not passed both checks yet. The pages open five at most at once;
// a local process without the token cannot hold more than this, far below any descriptor limit.
constexpr std::size_t kMaxPendingConnections = 32;
// What one page may have waiting behind its running request; a page's requests are answered
// one after another, and a well-behaved page waits for its replies long before this.
constexpr std::size_t kMaxWaitingBytes = 4 * kMaxMessageBytes;
constexpr std::string_view kTooManyRequests = "слишком много запросов без ответа";

using LoopAcceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

// One lane's thread: runs its jobs one at a time in the order posted.
class LaneWorker {
 public:
  explicit LaneWorker(const std::string& lane) : thread_("ipc-" + lane, [this] { run(); }) {}
  ~LaneWorker() { join(); }
  LaneWorker(const LaneWorker&) = delete;
  LaneWorker& operator=(const LaneWorker&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Takes no more jobs and runs none of those queued; the running one goes on.
  void close() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
  }

  // Waits for the running job and drops the rest.
  void join() {
    close();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    jobs_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  NamedThread thread_;  // last: its body uses the members above
};

// The pushes a handler sends while it runs; they leave after its reply.
struct DeferredPushes {
  const IpcServer* server;
  std::vector<Json> messages;
};
thread_local DeferredPushes* t_deferred_pushes = nullptr;

// Collects the pushes the handlers on this thread send, from construction to `take`.
class PushCollector {
 public:
  explicit PushCollector(const IpcServer* server) : pushes_{server, {}} { t_deferred_pushes = &pushes_; }
  ~PushCollector() { t_deferred_pushes = nullptr; }
  PushCollector(const PushCollector&) = delete;
  PushCollector& operator=(const PushCollector&) = delete;
  std::vector<Json> take() {
    t_deferred_pushes = nullptr;
    return std::move(pushes_.messages);
  }

 private:
  DeferredPushes pushes_;
};

std::shared_ptr<const std::string> frame_of(const Json& j) {
  std::string text;
  if (!write_plain(j, text)) text = dumps(j);
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

struct Page;

struct IpcServer::Impl {
  explicit Impl(IpcServer* o) : owner(o) {}

  IpcServer* owner;
  asio::io_context ioc{1};
  std::optional<LoopAcceptor> acceptor;
  // The thread blocked in accept on the listener; its connections are admitted on the loop.
  NamedThread accepting;
  std::atomic<bool> accept_stop{false};
  std::mutex accept_mu;
  std::condition_variable accept_cv;  // ends the pause after a failed accept
  asio::steady_timer keepalive{ioc};
  std::atomic<bool> closed{false};
  bool stopping = false;  // the loop's

  // Every registered key: its handler and where it runs (lane nullptr: on the page's thread),
  // found with one lookup per request.
  struct Route {
    const RequestHandler* handler;
    LaneWorker* lane;
    bool trivial;
  };
  std::unordered_map<std::string, Route> routes;
  std::unordered_map<std::string, std::unique_ptr<LaneWorker>> lanes;
  // Handlers without a lane run one at a time across all pages, as on one thread.
  std::mutex laneless_mu;

  // The loop's: every page not yet reaped, and those still in their checks, oldest first.
  std::set<std::shared_ptr<Page>> pages;
  std::list<Page*> pending;
  // Pages whose threads still run; stop waits for them.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::size_t live = 0;
  // Passed both checks, receive pushes.
  std::mutex clients_mu;
  std::set<std::shared_ptr<Page>> clients;

  // Writes the pushes sent from outside the handlers (see dispatch_later). Last: it ends before
  // what it uses.
  std::unique_ptr<LaneWorker> pusher = std::make_unique<LaneWorker>("push");

  const Route* route(const std::string& key) const {
    auto found = routes.find(key);
    return found == routes.end() ? nullptr : &found->second;
  }
  void close_lanes() {
    for (auto& [name, lane] : lanes) lane->close();
  }
  void join_lanes() {
    for (auto& [name, lane] : lanes) lane->join();
    pusher->join();
  }

  void accept_run();
  void stop_accepting();
  void admit(platform::SocketHandle native);
  void end_pending(Page& p);
  void reap(Page* p);
  void keep_alive();
  void cut_after(const std::weak_ptr<Page>& p, std::chrono::steady_clock::duration after);
  bool join_clients(const std::shared_ptr<Page>& p);
  void leave_clients(Page& p);
  ws::ConnectionEvents::Refusal refusal(const ws::UpgradeRequest& request);
  void dispatch(const Json& message);
  void dispatch_later(const Json& message);
  void shutdown();
  bool wait_ended(std::chrono::milliseconds within);
  void end_all();
};

// One page: its connection, and the order in which its requests run.
struct Page final : ws::ConnectionEvents, std::enable_shared_from_this<Page> {
  Page(IpcServer::Impl& s, platform::SocketHandle socket) : server(s), conn(*this, socket, kMaxMessageBytes) {}

  IpcServer::Impl& server;
  ws::Connection conn;

  // The loop's.
  std::list<Page*>::iterator pending_at;
  bool pending = false;
  bool pinged = false;  // the last keep-alive tick found it silent and pinged it

  // The reader's.
  Json request;              // the last one read, whose storage the next one reuses
  std::string reply_buffer;  // for the replies written from the reader

  std::mutex mu;  // guards the page's order below; taken before the connection's own lock
  // A page's requests run one at a time in the order read: `busy` while one runs (on a lane, on
  // the writer, or on the reader), the rest wait here, at most kMaxWaitingRequests of them and
  // kMaxWaitingBytes of their text.
  bool busy = false;
  struct Waiting {
    Json request;
    std::size_t bytes;
  };
  std::deque<Waiting> waiting;
  std::size_t waiting_bytes = 0;

  // --- ConnectionEvents ----------------------------------------------------------------------

  Refusal refusal(const ws::UpgradeRequest& req) override { return server.refusal(req); }

  void admitted(const ws::UpgradeRequest& req) override {
    asio::post(server.ioc, [s = &server, weak = weak_from_this()] {
      if (auto self = weak.lock()) s->end_pending(*self);
    });
    if (!server.join_clients(shared_from_this())) return;
    logger().debug("ipc: клиент подключён (%d всего)", static_cast<long long>(server.owner->client_count()));
    // Which page it is (its path; the query with the token stays out of the log).
    logger().debug("ipc: страница %r", req.target.substr(0, req.target.find('?')));
  }

  void message(std::string_view text, bool binary) override {
    if (ipc_detail::parse_request_into(text, binary, request)) serve(request, text.size());
  }

  void stop_pushes() override { server.leave_clients(*this); }

  void cut_after(std::chrono::steady_clock::duration after) override { server.cut_after(weak_from_this(), after); }

  void ended() override {
    asio::post(server.ioc, [s = &server, raw = this] { s->reap(raw); });
    std::lock_guard lock(server.live_mu);
    --server.live;
    server.live_cv.notify_all();
  }

  // --- serving -------------------------------------------------------------------------------

  // Answers on this thread: the reply, then the pushes its handler sent. `queued`: the reply is
  // queued behind what the page has waiting (off the reader thread).
  void answer_here(const IpcServer::Impl::Route* route, const Json& req, const std::string& key, bool queued) {
    PushCollector collect(server.owner);
    std::string deferred;
    std::string& reply = queued ? deferred : reply_buffer;
    reply.assign(ws::Connection::kHeadRoom, '\0');
    if (route && !route->lane) {
      std::lock_guard serial(server.laneless_mu);
      ipc_detail::append_reply(route->handler, req, key, reply);
    } else {
      ipc_detail::append_reply(route ? route->handler : nullptr, req, key, reply);
    }
    const auto pushes = collect.take();
    if (queued) {
      conn.send(std::make_shared<const std::string>(reply.substr(ws::Connection::kHeadRoom)));
    } else {
      conn.reply_now(reply);
    }
    for (const Json& message : pushes) server.dispatch(message);
  }

  // On the reader: the request runs now when nothing of the page runs or waits, else it waits
  // its turn; one past the bound is refused at once.
  void serve(const Json& req, std::size_t bytes) {
    enum class Turn { now, later, refused } turn;
    {
      std::lock_guard lock(mu);
      if (!busy) {
        busy = true;
        turn = Turn::now;
      } else if (waiting.size() < kMaxWaitingRequests && waiting_bytes + bytes <= kMaxWaitingBytes) {
        waiting.push_back({req, bytes});
        waiting_bytes += bytes;
        turn = Turn::later;
      } else {
        turn = Turn::refused;
      }
    }
    if (turn == Turn::later) return;
    if (turn == Turn::refused) return refuse_busy(req);
    start(req, true);
  }

  // A request past the page's bound: refused at once, ahead of the replies still to come.
  void refuse_busy(const Json& req) {
    static const RequestHandler refuse = [](const Json&) { return HandlerReply::refused(std::string(kTooManyRequests)); };
    reply_buffer.assign(ws::Connection::kHeadRoom, '\0');
    ipc_detail::append_reply(&refuse, req, ipc_detail::request_key(req), reply_buffer);
    conn.reply_now(reply_buffer);
  }

  // Runs the page's next request: on its lane; without a lane (or trivial) here when on the
  // reader, else on the page's writer thread.
  void start(const Json& req, bool on_reader) {
    std::string key = ipc_detail::request_key(req);
    const IpcServer::Impl::Route* route = server.route(key);
    if (route && route->lane && !route->trivial) {
      route->lane->post([self = shared_from_this(), handler = route->handler, req, key = std::move(key)] {
        self->run_on_lane(handler, req, key);
      });
      return;
    }
    if (on_reader) {
      answer_here(route, req, key, false);
      return finished();
    }
    conn.run_on_writer([self = shared_from_this(), req] {
      try {
        const std::string key = ipc_detail::request_key(req);
        self->answer_here(self->server.route(key), req, key, true);
      } catch (...) {
        logger().exception("ipc: ответ на запрос не собран");
      }
      self->finished();
    });
  }

  // On a lane's thread.
  void run_on_lane(const RequestHandler* handler, const Json& req, const std::string& key) {
    PushCollector collect(server.owner);
    std::string reply;
    try {
      reply = ipc_detail::reply_to(handler, req, key);
    } catch (...) {
      // reply_to turns every handler failure into a reply; only memory can run out here.
      logger().exception("ipc: ответ на запрос не собран");
    }
    const auto pushes = collect.take();
    if (!reply.empty()) conn.send(std::make_shared<const std::string>(std::move(reply)));
    for (const Json& message : pushes) server.dispatch(message);
    finished();
  }

  // The running request is done: the next one waiting starts.
  void finished() {
    Json next;
    {
      std::lock_guard lock(mu);
      if (waiting.empty()) {
        busy = false;
        return;
      }
      next = std::move(waiting.front().request);
      waiting_bytes -= waiting.front().bytes;
      waiting.pop_front();
    }
    start(next, false);
  }
};

void IpcServer::Impl::cut_after(const std::weak_ptr<Page>& p, std::chrono::steady_clock::duration after) {
  asio::post(ioc, [this, p, after] {
    auto timer = std::make_shared<asio::steady_timer>(ioc, after);
    timer->async_wait([timer, p](boost::system::error_code ec) {
      if (auto self = p.lock(); self && !ec) self->conn.interrupt();
    });
  });
}

ws::ConnectionEvents::Refusal IpcServer::Impl::refusal(const ws::UpgradeRequest& req) {
  if (!ipc_detail::origin_allowed(req.origin, owner->allowed_hosts_)) {
    logger().warning("ipc: отклонён хендшейк с недоверенного Origin: %r", req.origin.value_or(""));
    return {kCloseForbiddenOrigin, "forbidden origin"};
  }
  const bool authorized = !owner->token_.empty() &&
                          ipc_detail::constant_time_equal(ipc_detail::query_param(req.target, "token"), owner->token_);
  if (authorized) return {};
  if (owner->token_.empty() && !owner->warned_no_token_.exchange(true))
    logger().warning("ipc: токен доступа не задан — все подключения отклоняются");
  return {kCloseUnauthorized, "unauthorized"};
}

bool IpcServer::Impl::join_clients(const std::shared_ptr<Page>& p) {
  static const auto ready = std::make_shared<const std::string>(R"({"type": "ready"})");
  std::lock_guard lock(clients_mu);
  // The greeting goes first: the cached state, then ready; pushes sent from here on follow it.
  std::vector<std::shared_ptr<const std::string>> greeting;
  if (auto last = owner->last_state()) greeting.push_back(frame_of(*last));
  greeting.push_back(ready);
  if (!p->conn.join_pushes(greeting)) return false;
  clients.insert(p);
  owner->client_count_ = clients.size();
  return true;
}

void IpcServer::Impl::leave_clients(Page& p) {
  std::lock_guard lock(clients_mu);
  if (!p.conn.leave_pushes()) return;
  clients.erase(p.shared_from_this());
  owner->client_count_ = clients.size();
}

// Queued on every page before the call returns, so that it comes before the reply to any
// request read after it; written by the pusher, so that the sender waits for no page.
void IpcServer::Impl::dispatch_later(const Json& message) {
  auto targets = std::make_shared<std::vector<std::shared_ptr<Page>>>();
  {
    std::lock_guard lock(clients_mu);
    if (clients.empty()) return;
    targets->assign(clients.begin(), clients.end());
  }
  auto frame = frame_of(message);
  for (auto& p : *targets) p->conn.enqueue(frame);
  pusher->post([targets] {
    for (auto& p : *targets) p->conn.flush();
  });
}

void IpcServer::Impl::dispatch(const Json& message) {
  std::vector<std::shared_ptr<Page>> targets;
  {
    std::lock_guard lock(clients_mu);
    if (clients.empty()) return;
    targets.assign(clients.begin(), clients.end());
  }
  auto frame = frame_of(message);
  for (auto& p : targets) p->conn.send(frame);
}

// Connections are taken by a thread blocked in accept, not by the loop: a socket the loop
// accepted would stay tied to it (Windows' completion port), and the pages' threads use theirs
// in blocking mode. No accept error ends it: out of descriptors, a connection reset before it
// was taken and the like pass once the cause is gone.
void IpcServer::Impl::accept_run() {
  bool failing = false;
  const auto listener = static_cast<platform::SocketHandle>(acceptor->native_handle());
  while (!accept_stop) {
    int error = 0;
    bool would_block = false;
    const platform::SocketHandle s = platform::socket_accept(listener, error, would_block);
    if (accept_stop) {
      if (s != platform::kNoSocket) platform::socket_close(s);
      break;
    }
    if (s == platform::kNoSocket) {
      if (!failing)
        logger().warning("ipc: не удалось принять подключение: %s — сервер продолжает",
                         boost::system::error_code(error, asio::error::get_system_category()).message());
      failing = true;
      std::unique_lock lock(accept_mu);
      accept_cv.wait_for(lock, kAcceptRetry, [&] { return accept_stop.load(); });
      continue;
    }
    failing = false;
    asio::post(ioc, [this, s] {
      if (stopping) return platform::socket_close(s);
      admit(s);
    });
  }
}

// Ends the accepting thread: a connection of our own wakes its accept.
void IpcServer::Impl::stop_accepting() {
  if (!accepting.joinable()) return;
  {
    std::lock_guard lock(accept_mu);
    accept_stop = true;
  }
  accept_cv.notify_all();
  boost::system::error_code ec;
  const auto at = acceptor->local_endpoint(ec);
  asio::io_context own;
  tcp::socket wake(own);
  if (!ec) wake.connect(at, ec);
  if (ec) platform::socket_shutdown(static_cast<platform::SocketHandle>(acceptor->native_handle()));
  accepting.join();
}

void IpcServer::Impl::admit(platform::SocketHandle native) {
  if (pending.size() >= kMaxPendingConnections) {
    Page* oldest = pending.front();
    end_pending(*oldest);
    oldest->conn.interrupt();
  }
  auto p = std::make_shared<Page>(*this, native);
  pages.insert(p);
  p->pending_at = pending.insert(pending.end(), p.get());
  p->pending = true;
  auto deadline = std::make_shared<asio::steady_timer>(ioc, kHandshakeTimeout);
  deadline->async_wait([deadline, weak = std::weak_ptr<Page>(p)](boost::system::error_code e) {
    if (auto self = weak.lock(); self && !e && !self->conn.checked()) self->conn.interrupt();
  });
  {
    std::lock_guard lock(live_mu);
    ++live;
  }
  try {
    p->conn.start();
  } catch (const std::exception& e) {
    // No thread to be had: this connection is dropped, the server goes on accepting.
    logger().warning("ipc: не удалось запустить поток подключения: %s — сервер продолжает", std::string(e.what()));
    end_pending(*p);
    pages.erase(p);
    std::lock_guard lock(live_mu);
    --live;
  }
}

void IpcServer::Impl::end_pending(Page& p) {
  if (!p.pending) return;
  p.pending = false;
  pending.erase(p.pending_at);
}

void IpcServer::Impl::reap(Page* p) {
  for (auto it = pages.begin(); it != pages.end(); ++it) {
    if (it->get() != p) continue;
    end_pending(*p);
    p->conn.join();
    pages.erase(it);
    return;
  }
}

// Every half idle time-out: a page heard from is fine, a silent one is pinged, and one still
// silent at the next tick is cut.
void IpcServer::Impl::keep_alive() {
  keepalive.expires_after(kIdleTimeout / 2);
  keepalive.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping) return;
    std::vector<std::shared_ptr<Page>> targets;
    {
      std::lock_guard lock(clients_mu);
      targets.assign(clients.begin(), clients.end());
    }
    static const auto empty = std::make_shared<const std::string>();
    for (auto& p : targets) {
      if (p->conn.take_heard()) {
        p->pinged = false;
      } else if (!p->pinged) {
        p->pinged = true;
        p->conn.send(empty, ws::op_ping);
      } else {
        p->conn.interrupt();
      }
    }
    keep_alive();
  });
}

void IpcServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  stop_accepting();
  if (acceptor) acceptor->close(ignored);
  keepalive.cancel();
  for (auto& p : pages) {
    if (p->conn.closable()) {
      p->conn.close(ws::close_going_away, "");
      cut_after(p, kStopWait);
    } else {
      p->conn.interrupt();
    }
  }
}

bool IpcServer::Impl::wait_ended(std::chrono::milliseconds within) {
  std::unique_lock lock(live_mu);
  return live_cv.wait_for(lock, within, [&] { return live == 0; });
}

// Once the loop has ended: whatever is still open is cut, and its threads are waited for
// (a handler running on one finishes first).
void IpcServer::Impl::end_all() {
  for (auto& p : pages) p->conn.interrupt();
  for (auto& p : pages) p->conn.join();
  pages.clear();
  pending.clear();
}

// -------------------------------------------------------------------------------------------

IpcServer::IpcServer(std::string host, int port, std::optional<std::string> token,
                     const std::set<std::string>& allowed_origin_hosts)
    : host_(std::move(host)), port_(port), token_(token.value_or("")),
      allowed_hosts_(ipc_detail::origin_hosts(allowed_origin_hosts)) {}

IpcServer::~IpcServer() {
  stop();
  if (thread_.joinable()) {
    if (impl_) impl_->ioc.stop();
    thread_.join();
  }
}

void IpcServer::register_handler(const std::string& key, RequestHandler handler, HandlerLane lane) {
  handlers_[key] = std::move(handler);
  if (lane.name.empty()) {
    lanes_.erase(key);
  } else {
    lanes_[key] = std::move(lane);
  }
}

std::optional<Json> IpcServer::last_state() const {
  std::lock_guard lock(last_state_mu_);
  return last_state_;
}

bool IpcServer::start() {
  if (started_.exchange(true)) return serving_.load();
  auto impl = std::make_shared<Impl>(this);
  std::promise<void> ready;
  auto ready_fut = ready.get_future();
  std::promise<void> done;
  done_ = done.get_future().share();
  for (const auto& [key, handler] : handlers_) {
    Impl::Route& route = impl->routes[key];
    route = {&handler, nullptr, false};
    auto lane = lanes_.find(key);
    if (lane == lanes_.end()) continue;
    auto& worker = impl->lanes[lane->second.name];
    if (!worker) worker = std::make_unique<LaneWorker>(lane->second.name);
    route.lane = worker.get();
    route.trivial = lane->second.trivial;
  }
  {
    std::lock_guard lock(last_state_mu_);
    impl_ = impl;  // published before the loop runs; broadcast reads it under the same lock
  }
  thread_ = NamedThread("orvel-ipc", [this, impl, ready = std::move(ready), done = std::move(done)]() mutable {
    bool signalled = false;
    auto signal = [&] {
      if (!signalled) ready.set_value(), signalled = true;
    };
    try {
      tcp::endpoint ep(asio::ip::make_address(host_), static_cast<unsigned short>(port_));
      impl->acceptor.emplace(impl->ioc);
      impl->acceptor->open(ep.protocol());
      platform::claim_listen_address(impl->acceptor->native_handle());
      impl->acceptor->bind(ep);
      impl->acceptor->listen(asio::socket_base::max_listen_connections);
      bound_port_ = impl->acceptor->local_endpoint().port();
      logger().info("ipc: WebSocket на ws://%s:%d", host_, static_cast<long long>(port_));
      serving_ = true;
      signal();
      // Handlers queued on the loop hold a plain pointer: the loop and its pending work belong
      // to Impl and end with it, so they never outlive it.
      impl->accepting = NamedThread("ipc-accept", [self = impl.get()] { self->accept_run(); });
      impl->keep_alive();
      if (stop_requested_) asio::post(impl->ioc, [self = impl.get()] { self->shutdown(); });
      impl->ioc.run();
    } catch (const std::exception& e) {
      logger().warning("ipc: сервер остановлен с ошибкой: %s", std::string(e.what()));
    }
    serving_ = false;
    impl->closed = true;
    signal();
    done.set_value();
  });
  if (ready_fut.wait_for(kReadyTimeout) != std::future_status::ready || !serving_) {
    logger().warning("ipc: порт %d не занялся (другая копия Quillory?) — IPC не активен",
                     static_cast<long long>(port_));
    return false;
  }
  return true;
}

void IpcServer::stop() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(last_state_mu_);
    impl = impl_;
  }
  if (!impl) return;
  // No request still queued on a lane runs from here on; the running ones finish below.
  impl->close_lanes();
  if (!stop_requested_.exchange(true) && !impl->closed) asio::post(impl->ioc, [self = impl.get()] { self->shutdown(); });
  if (!thread_.joinable()) return;
  // Pages that did not finish their closing handshake in time are cut.
  impl->wait_ended(kStopWait);
  impl->ioc.stop();
  thread_.join();
  impl->stop_accepting();
  impl->end_all();
  // The handlers still running finish; their replies go nowhere.
  impl->join_lanes();
  std::lock_guard lock(last_state_mu_);
  impl_.reset();
}

void IpcServer::broadcast(const Json& message) {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lock(last_state_mu_);
    if (message.is_object()) {
      auto t = message.find("type");
      if (t != message.end() && t->is_string() && t->get<std::string>() == "state") last_state_ = message;
    }
    impl = impl_;
  }
  if (t_deferred_pushes && t_deferred_pushes->server == this) {
    t_deferred_pushes->messages.push_back(message);
    return;
  }
  if (!impl || impl->closed || client_count_ == 0) return;
  try {
    impl->dispatch_later(message);
  } catch (const std::exception&) {
    // Only memory can run out here; this push is lost.
  }
}

void IpcServer::send_state(const std::string& state, const std::string& variant, const std::string& privacy,
                           const std::optional<std::string>& label) {
  Json m = Json::object();
  m["type"] = "state";
  m["state"] = state;
  m["variant"] = variant;
  m["privacy"] = privacy;
  m["label"] = label ? Json(*label) : Json(nullptr);
  broadcast(m);
}

void IpcServer::send_level(double rms) {
  Json m = Json::object();
  m["type"] = "level";
  m["rms"] = rms;
  broadcast(m);
}

}  // namespace core
