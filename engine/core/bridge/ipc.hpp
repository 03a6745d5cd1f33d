// ipc.hpp: the engine's end of the channel to the pages, a WebSocket server on loopback.
// Each page opens its own connection; the server checks the Origin and the access token,
// routes every request to the handler registered under "<type>:<name>" and answers that page
// alone, and carries pushes from any engine thread to every connected page.
//
// Threading: `ipc-accept` takes the connections; `orvel-ipc`, a small event loop, times the
// checks and the keep-alive. Each accepted page has its own thread (`ipc-page`) blocked in a
// read on its socket, which reads its frames and serves its requests, and a writer
// (`ipc-send`) for what its socket did not take at once. A handler registered with a lane runs
// on that lane's own thread (`ipc-<lane>`), one request of the lane at a time in the order they
// arrived from all pages, so a slow request holds up only its own lane. One registered without
// a lane (and an unknown key) runs on its page's thread after all its page's requests still on
// lanes; handlers without a lane run one at a time across all pages, as on one thread. A
// trivial one whose page has nothing of its lane still running runs on its page's thread at
// once (beside other pages' trivial ones). A reply from the page's thread is written there when
// nothing is queued ahead of it; lane replies are queued and written without waiting where the
// socket takes them. A page's requests to one lane are answered in the order sent; replies to
// different lanes may overtake each other (pages match replies by id). Pushes a handler sends
// follow its reply; pushes sent from outside a handler are queued on every page before the
// call returns (ahead of the reply to any request read later) and written by `ipc-push`.
// `broadcast`, `send_state` and `send_level` are safe from any thread and before `start` or
// after `stop`; they never block on the network. `stop` closes the pages (1001), waits for the
// handler running on each lane and page and drops the requests still queued.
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
struct HandlerReply {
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
/// page's thread when the page has no request of the lane still running.
struct HandlerLane {
  std::string name;
  bool trivial = false;
};

inline constexpr std::size_t kMaxMessageBytes = 1048576;  // larger messages close with 1009
inline constexpr int kCloseForbiddenOrigin = 4403;
inline constexpr int kCloseUnauthorized = 4401;

namespace ipc_detail {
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
/// An object of at most eight plain members (names and strings of printable ASCII without
/// escapes, integers of up to 18 digits, true, false, null, no name twice) read without the
/// general reader: the value `loads` gives, or nullopt for any other text (left to `loads`).
std::optional<Json> read_plain_object(std::string_view text);
/// The same into `into`, reusing its storage where it holds an object of the same names in the
/// same order (the last request read, mostly); false (and `into` unspecified) for other text.
bool read_plain_object_into(std::string_view text, Json& into);
/// Appends `dumps(value)` when the value is built of such plain parts (objects and arrays of
/// them too); false, with `out` as it was, when it holds anything else.
bool write_plain(const Json& value, std::string& out);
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
