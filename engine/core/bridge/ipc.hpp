// ipc.hpp: the engine's end of the channel to the pages, a WebSocket server on loopback.
// Each page opens its own connection; the server checks the Origin and the access token,
// routes every request to the handler registered under "<type>:<name>" and answers that page
// alone, and carries pushes from any engine thread to every connected page. The frames, the
// handshake and one connection's queue are in ws/; this is the server around them.
//
// Threads, what runs on each, and the locks each takes (an arrow: held while taking the next):
//
//   thread            how many   runs                                        locks
//   orvel-ipc         one        the event loop: admits each accepted       clients_mu -> conn
//                                socket (starts its page's thread), the
//                                handshake deadline (10 s), the cuts of
//                                closing pages, the keep-alive (a silent
//                                page is pinged, then cut), reaping, stop
//   ipc-accept        one        a blocking accept; posts each socket to    accept_mu
//                                the loop
//   ipc-page          per page   the handshake and its checks, the page's   laneless_mu -> handler's;
//                                frames; runs the page's request when none  page -> conn;
//                                of the page's runs: on its lane, or here   clients_mu -> last_state_mu_
//                                when it has no lane (or a trivial one);    and -> conn
//                                writes those replies at once when nothing
//                                is queued ahead; refuses a request past
//                                the page's bound; answers pings
//   ipc-send          per page   writes what the socket did not take at     as ipc-page
//                                once; runs the page's next request
//                                without a lane (or trivial) when the one
//                                before it ended off the reader
//   ipc-<lane>        per lane   the lane's handlers, one at a time in the  handler's; page -> conn;
//                                order they came, at most one of each page  clients_mu -> conn
//                                at a time (so pages take turns); queues
//                                each reply on its page, then starts the
//                                page's next request
//   ipc-push          one        writes the pushes sent from outside a      conn
//                                handler
//   any caller        -          broadcast, send_state, send_level: queue   last_state_mu_ (alone),
//                                a push on every page, never waiting on     then clients_mu -> conn
//                                the network
//
// `laneless_mu` makes handlers without a lane run one at a time across all pages, as on one
// thread; `page` is one page's order, `conn` its connection's queue (always taken last; no lock
// is taken under it). Order: one page's requests run one at a time, each after the one read
// before it has been answered, whatever its lane; pages are independent of each other, and on
// a lane they take turns, so one page's flood costs another one request at most. A page may have
// kMaxWaitingRequests waiting (and 4 MiB of their text); one past that is refused at once with
// the error "слишком много запросов без ответа". Pushes a handler sends follow its reply; pushes
// sent from outside a handler are queued on every page before the call returns (ahead of the
// reply to any request read later). `stop` closes the pages (1001), waits for the handler running
// on each lane and page and drops the requests still waiting; the calls are safe before `start`
// and after `stop`.
// Failure: `start` returns false (with a warning) when the port cannot be bound; handler
// errors become error replies and never end a connection. What a client can make the server
// hold is bounded: a frame whose header announces more than kMaxMessageBytes for its message
// (fragments summed) is refused with 1009 at the header, frames are parsed to a depth of 1000
// (deeper ones are dropped), at most 32 connections wait for their checks (the oldest is cut
// for a new one; each gets 10 s), and a connection whose unsent frames reach 8 MiB is closed
// with 1008. Frames that break the protocol (unmasked, reserved bits, stray fragments, bad
// control frames) close with 1002, text that is not UTF-8 with 1007. A failed accept (no
// descriptor free) is logged once and retried; it never ends the server.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "base/thread.hpp"

namespace core {

/// What a handler answers: the reply's data (nullopt: no `data` member), or a refusal whose
/// text becomes the reply's `error`.
struct [[nodiscard]] HandlerReply {
  HandlerReply(std::optional<Json> reply_data = std::nullopt) : data(std::move(reply_data)) {}  // implicit
  static HandlerReply refused(std::string error) {
    HandlerReply r;
    r.error = std::move(error);
    return r;
  }
  std::optional<Json> data;
  std::optional<std::string> error;
};

/// A request handler: takes the whole request object and answers it. A refusal, and an
/// exception thrown, make the reply `ok` false with the text as `error`.
using RequestHandler = std::function<HandlerReply(const Json& request)>;

/// The origins (scheme and host, no port) under which the desktop shell serves its pages:
/// its registered scheme on Linux, the Windows web view's virtual host over http.
inline constexpr std::array<std::string_view, 2> kShellOrigins = {"quillory://app", "http://quillory.localhost"};

/// Where a request runs. `name` empty: on its page's thread, one such handler at a time across
/// all pages. Otherwise on the lane's thread; `trivial` (the handler reads memory only and is
/// safe beside its lane's other handlers, its own other calls included) lets it run on its
/// page's thread instead, as a request without a lane does but beside them.
struct HandlerLane {
  std::string name;
  bool trivial = false;
};

inline constexpr std::size_t kMaxMessageBytes = 1048576;  // larger messages close with 1009
inline constexpr std::size_t kMaxWaitingRequests = 64;  // of one page, behind its running one
inline constexpr int kCloseForbiddenOrigin = 4403;
inline constexpr int kCloseUnauthorized = 4401;

namespace ipc_detail {
/// The hosts whose pages may connect: loopback's names and addresses, and `extra` (lowercased).
std::set<std::string> origin_hosts(const std::set<std::string>& extra);
/// True when a handshake with this Origin header value (nullopt: no header) is accepted.
bool origin_allowed(const std::optional<std::string>& origin, const std::set<std::string>& allowed_hosts);
/// The first non-empty value of the query parameter `name` of a request target, decoded
/// ("+" as a blank, percent escapes as UTF-8); empty when there is none.
std::string query_param(std::string_view target, std::string_view name);
/// Compares two secrets in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);
/// Decodes a binary frame as JSON text: UTF-8, or UTF-16/UTF-32 when the first bytes say so.
std::optional<std::string> binary_frame_text(std::string_view bytes);
/// "<type>:<name>" of a request, each part in its text form ("None" when missing).
std::string request_key(const Json& request);
/// The request in one incoming message, or nullopt when the message is dropped: not JSON,
/// nested deeper than the reader allows, or not an object.
std::optional<Json> parse_request(std::string_view text, bool binary);
/// The same into `into`, reusing its storage; false when the message is dropped (`into` is
/// then unspecified).
bool parse_request_into(std::string_view text, bool binary, Json& into);
/// The reply frame to one request (the handler runs here); `key` is its request_key.
std::string answer_request(const std::unordered_map<std::string, RequestHandler>& handlers, const Json& request);
std::string answer_request(const std::unordered_map<std::string, RequestHandler>& handlers, const Json& request,
                           const std::string& key);
/// The same frame from the handler found for `key` (nullptr: none is registered).
std::string reply_to(const RequestHandler* handler, const Json& request, const std::string& key);
/// reply_to's frame appended to `out` (a page's own buffer, reused from reply to reply).
void append_reply(const RequestHandler* handler, const Json& request, const std::string& key, std::string& out);
/// parse_request, then answer_request.
std::optional<std::string> answer(const std::unordered_map<std::string, RequestHandler>& handlers,
                                  std::string_view text, bool binary);
}  // namespace ipc_detail

class IpcServer {
 public:
  IpcServer(std::string host = "127.0.0.1", int port = 8765, std::optional<std::string> token = std::nullopt,
            const std::set<std::string>& allowed_origin_hosts = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  /// Stores `handler` under `key` (replacing an earlier one), to run where `lane` says. Call
  /// before `start`. Whoever registered handlers stops the server before they go away.
  void register_handler(const std::string& key, RequestHandler handler, HandlerLane lane = {});

  /// Starts the server thread and waits up to 3 s for the bind. True when listening.
  bool start();
  /// Tells the server to finish (open connections close with 1001) and waits for its thread.
  /// Safe before `start` and more than once.
  void stop();

  /// Pushes `message` to every connected page; a "state" message is also kept for pages that
  /// connect later. Never blocks on the network, never throws.
  void broadcast(const Json& message);
  void send_state(const std::string& state, const std::string& variant = "A",
                  const std::string& privacy = "local", const std::optional<std::string>& label = std::nullopt);
  void send_level(double rms);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  /// The port actually bound (differs from `port()` only when it was 0); 0 before listening.
  int bound_port() const { return bound_port_.load(); }
  bool serving() const { return serving_.load(); }
  /// Connections that passed both checks and still take pushes.
  std::size_t client_count() const { return client_count_.load(); }
  std::optional<Json> last_state() const;

  struct Impl;

 private:
  std::string host_;
  int port_;
  std::string token_;
  std::set<std::string> allowed_hosts_;
  std::unordered_map<std::string, RequestHandler> handlers_;
  std::unordered_map<std::string, HandlerLane> lanes_;  // keys registered with a lane

  mutable std::mutex last_state_mu_;
  std::optional<Json> last_state_;

  std::shared_ptr<Impl> impl_;  // the loop and its state; set by start()
  NamedThread thread_;
  std::shared_future<void> done_;  // ready when the server thread has ended
  std::atomic<bool> serving_{false};
  std::atomic<int> bound_port_{0};
  std::atomic<std::size_t> client_count_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> warned_no_token_{false};

  void run_();
  friend struct Impl;
};

}  // namespace core
