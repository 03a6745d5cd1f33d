#include "core/bridge/ipc.hpp"


#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <vector>

#include "core/bridge/detail/beast.hpp"
#include "base/outcome.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/crypto.hpp"
#include "platform/listen_socket.hpp"

namespace core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

log::Logger& logger() { return log::get("orvel.ipc"); }

constexpr auto kReadyTimeout = std::chrono::milliseconds(3000);
constexpr auto kStopWait = std::chrono::milliseconds(2000);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(20);

const std::set<std::string>& builtin_origin_hosts() {
  static const std::set<std::string> hosts{"127.0.0.1", "::1", "localhost"};
  return hosts;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding as a form parser does it: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// What the plain readers and writers below take as is: printable ASCII that no JSON string
// escapes. Anything else goes through the general reader and writer.
bool plain_char(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace ipc_detail {

bool origin_allowed(const std::optional<std::string>& origin, const std::set<std::string>& allowed_hosts) {
  if (!origin || origin->empty()) return true;
  std::string_view o = *origin;
  // Split "scheme://netloc/path" the way a URL splitter does; a netloc with unbalanced
  // IPv6 brackets cannot be split at all.
  std::string scheme;
  std::string_view rest = o;
  if (auto colon = o.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view cand = o.substr(0, colon);
    bool valid = (cand[0] >= 'A' && cand[0] <= 'Z') || (cand[0] >= 'a' && cand[0] <= 'z');
    for (char c : cand)
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (valid) {
      scheme = ascii_lower(cand);
      rest = o.substr(colon + 1);
    }
  }
  std::string_view netloc;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    netloc = rest.substr(0, rest.find_first_of("/?#"));
  }
  bool has_open = netloc.find('[') != std::string_view::npos;
  bool has_close = netloc.find(']') != std::string_view::npos;
  if (has_open != has_close) return false;
  const std::string scheme_host = scheme + "://" + ascii_lower(netloc);
  for (std::string_view shell : kShellOrigins)
    if (scheme_host == shell) return true;
  std::string_view hostport = netloc;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, hostport.find(':'));
  }
  if (host.empty()) return false;
  return allowed_hosts.count(ascii_lower(host)) > 0;
}

std::string query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value = form_decode(pair.substr(eq + 1));
    if (value.empty()) continue;
    if (form_decode(pair.substr(0, eq)) == name) return value;
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) { return platform::constant_time_equal(a, b); }

std::optional<std::string> binary_frame_text(std::string_view bytes) {
  auto b = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0xFFu; };
  enum class Enc { utf8, utf16le, utf16be, utf32le, utf32be } enc = Enc::utf8;
  std::size_t skip = 0;
  // The same detection a JSON reader applies to bytes: BOMs first, then the zero pattern.
  if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    skip = 3;
  } else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0 && bytes.size() >= 4) {
    enc = Enc::utf32le, skip = 4;
  } else if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
    enc = Enc::utf32be, skip = 4;
  } else if (b(0) == 0xFF && b(1) == 0xFE) {
    enc = Enc::utf16le, skip = 2;
  } else if (b(0) == 0xFE && b(1) == 0xFF) {
    enc = Enc::utf16be, skip = 2;
  } else if (bytes.size() >= 4 && b(0) == 0 && b(1) == 0 && b(2) == 0) {
    enc = Enc::utf32be;
  } else if (bytes.size() >= 4 && b(0) != 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) {
    enc = Enc::utf32le;
  } else if (bytes.size() >= 2 && b(0) == 0) {
    enc = Enc::utf16be;
  } else if (bytes.size() >= 2 && b(1) == 0) {
    enc = Enc::utf16le;
  }
  std::string_view body = bytes.substr(skip);
  if (enc == Enc::utf8) {
    std::string s(body);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
  }
  std::u32string cps;
  if (enc == Enc::utf32le || enc == Enc::utf32be) {
    if (body.size() % 4) return std::nullopt;
    for (std::size_t i = 0; i < body.size(); i += 4) {
      auto u = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(body[i + k])); };
      char32_t cp = enc == Enc::utf32le ? (u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24)
                                        : (u(3) | u(2) << 8 | u(1) << 16 | u(0) << 24);
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      cps += cp;
    }
  } else {
    if (body.size() % 2) return std::nullopt;
    for (std::size_t i = 0; i < body.size(); i += 2) {
      auto lo = static_cast<unsigned char>(body[i]), hi = static_cast<unsigned char>(body[i + 1]);
      char32_t unit = enc == Enc::utf16le ? (lo | hi << 8) : (hi | lo << 8);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 3 >= body.size()) return std::nullopt;
        auto lo2 = static_cast<unsigned char>(body[i + 2]), hi2 = static_cast<unsigned char>(body[i + 3]);
        char32_t next = enc == Enc::utf16le ? (lo2 | hi2 << 8) : (hi2 | lo2 << 8);
        if (next < 0xDC00 || next > 0xDFFF) return std::nullopt;
        cps += 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        i += 2;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return std::nullopt;
      } else {
        cps += unit;
      }
    }
  }
  return text::encode_utf8(cps);
}

std::string request_key(const Json& request) {
  std::string key;
  auto part = [&](const char* name) {
    auto it = request.find(name);
    if (it == request.end() || it->is_null()) {
      key += "None";
    } else if (it->is_string()) {
      key += it->get_ref<const std::string&>();
    } else {
      key += dumps(*it);
    }
  };
  part("type");
  key += ':';
  part("name");
  return key;
}

namespace {

// One member's value as the plain scanner found it.
struct PlainValue {
  enum class Kind { string, integer, boolean, null } kind;
  std::string_view text;     // a string's
  std::int64_t number = 0;   // an integer's
  bool flag = false;         // a boolean's

  Json json() const {
    switch (kind) {
      case Kind::string: return Json(std::string(text));
      case Kind::integer: return Json(number);
      case Kind::boolean: return Json(flag);
      case Kind::null: break;
    }
    return Json();
  }
  // Overwrites `v` with this value, in place where `v` already holds a value of its kind.
  void assign_to(Json& v) const {
    if (kind == Kind::string && v.is_string()) {
      v.get_ref<std::string&>().assign(text);
    } else {
      v = json();
    }
  }
};

// Hands each member of a plain object to `member(name, value)` (which may stop the scan by
// returning false); false when the text is not such an object or the scan was stopped.
template <typename Member>
bool scan_plain_object(std::string_view s, Member&& member) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && json_space(s[i])) ++i;
  };
  // At a quote: the string's text when it is plain and closed.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    const std::size_t start = ++i;
    while (i < s.size() && plain_char(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    return s.substr(start, i++ - start);
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  auto end_of_object = [&] {
    ++i;
    skip_space();
    return i == s.size();
  };
  skip_space();
  if (!at('{')) return false;
  ++i;
  skip_space();
  if (at('}')) return end_of_object();
  for (;;) {
    if (!at('"')) return false;
    const auto name = plain_string();
    if (!name) return false;
    skip_space();
    if (!at(':')) return false;
    ++i;
    skip_space();
    PlainValue value{PlainValue::Kind::null, {}};
    if (at('"')) {
      const auto text = plain_string();
      if (!text) return false;
      value = {PlainValue::Kind::string, *text};
    } else if (at('-') || (i < s.size() && s[i] >= '0' && s[i] <= '9')) {
      // An integer of at most 18 digits always fits; longer ones, fractions and exponents are
      // the general reader's.
      const std::size_t start = i;
      if (at('-')) ++i;
      const std::size_t digits = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      const std::size_t count = i - digits;
      if (count == 0 || count > 18 || (count > 1 && s[digits] == '0')) return false;
      if (at('.') || at('e') || at('E')) return false;
      value.kind = PlainValue::Kind::integer;
      std::from_chars(s.data() + start, s.data() + i, value.number);
    } else if (s.substr(i, 4) == "true") {
      i += 4;
      value = {PlainValue::Kind::boolean, {}, 0, true};
    } else if (s.substr(i, 5) == "false") {
      i += 5;
      value = {PlainValue::Kind::boolean, {}, 0, false};
    } else if (s.substr(i, 4) == "null") {
      i += 4;
    } else {
      return false;
    }
    if (!member(*name, value)) return false;
    skip_space();
    if (at('}')) return end_of_object();
    if (!at(',')) return false;
    ++i;
    skip_space();
  }
}

constexpr std::size_t kMaxPlainMembers = 8;

}  // namespace

std::optional<Json> read_plain_object(std::string_view s) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(4);
  const bool plain = scan_plain_object(s, [&](std::string_view name, const PlainValue& value) {
    if (members.size() == kMaxPlainMembers) return false;
    // A repeated name is left to the general reader, which keeps its first place.
    for (const auto& member : members)
      if (member.first == name) return false;
    members.emplace_back(std::string(name), value.json());
    return true;
  });
  if (!plain) return std::nullopt;
  return object;
}

bool read_plain_object_into(std::string_view s, Json& into) {
  // A page's requests mostly repeat one shape: the same names in the same order, as the last
  // one read into `into` had them (no name twice, then). Their values are overwritten in place.
  if (into.is_object()) {
    auto& members = into.get_ref<Json::object_t&>();
    std::size_t k = 0;
    const bool same = scan_plain_object(s, [&](std::string_view name, const PlainValue& value) {
      if (k == members.size() || members.begin()[static_cast<std::ptrdiff_t>(k)].first != name) return false;
      value.assign_to(members.begin()[static_cast<std::ptrdiff_t>(k++)].second);
      return true;
    });
    if (same && k == members.size()) return true;
  }
  auto fresh = read_plain_object(s);
  if (!fresh) return false;
  into = std::move(*fresh);
  return true;
}

bool write_plain(const Json& value, std::string& out) {
  constexpr int kMaxDepth = 32;
  const std::size_t undo = out.size();
  auto write = [&out](auto& self, const Json& v, int depth) -> bool {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return true;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        char digits[24];
        const char* end = v.is_number_unsigned()
                              ? std::to_chars(digits, std::end(digits), v.get<std::uint64_t>()).ptr
                              : std::to_chars(digits, std::end(digits), v.get<std::int64_t>()).ptr;
        out.append(digits, static_cast<std::size_t>(end - digits));
        return true;
      }
      case Json::value_t::string: {
        const auto& text = v.get_ref<const std::string&>();
        for (char c : text)
          if (!plain_char(c)) return false;
        out += '"';
        out += text;
        out += '"';
        return true;
      }
      case Json::value_t::array: {
        if (depth == kMaxDepth) return false;
        out += '[';
        bool first = true;
        for (const Json& item : v) {
          if (!first) out += ", ";
          first = false;
          if (!self(self, item, depth + 1)) return false;
        }
        out += ']';
        return true;
      }
      case Json::value_t::object: {
        if (depth == kMaxDepth) return false;
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ", ";
          first = false;
          for (char c : it.key())
            if (!plain_char(c)) return false;
          out += '"';
          out += it.key();
          out += "\": ";
          if (!self(self, it.value(), depth + 1)) return false;
        }
        out += '}';
        return true;
      }
      default:
        // Floats have CPython's own notation; the general writer knows it.
        return false;
    }
  };
  if (write(write, value, 0)) return true;
  out.resize(undo);
  return false;
}

bool parse_request_into(std::string_view text, bool binary, Json& into) {
  std::optional<std::string> decoded;
  if (binary) {
    decoded = binary_frame_text(text);
    if (!decoded) return false;
    text = *decoded;
  }
  if (read_plain_object_into(text, into)) return true;
  try {
    // The engine's reader: bounded depth (a deeply nested frame is no stack overflow) and
    // CPython's numbers and escapes.
    Json req = loads(text);
    if (!req.is_object()) return false;
    into = std::move(req);
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

std::optional<Json> parse_request(std::string_view text, bool binary) {
  Json req;
  if (!parse_request_into(text, binary, req)) return std::nullopt;
  return req;
}

std::optional<std::string> answer(const std::unordered_map<std::string, RequestHandler>& handlers, std::string_view text,
                                  bool binary) {
  auto req = parse_request(text, binary);
  if (!req) return std::nullopt;
  return answer_request(handlers, *req);
}

std::string answer_request(const std::unordered_map<std::string, RequestHandler>& handlers, const Json& req) {
  return answer_request(handlers, req, request_key(req));
}

std::string answer_request(const std::unordered_map<std::string, RequestHandler>& handlers, const Json& req,
                           const std::string& key) {
  auto it = handlers.find(key);
  return reply_to(it == handlers.end() ? nullptr : &it->second, req, key);
}

std::string reply_to(const RequestHandler* handler, const Json& req, const std::string& key) {
  // The envelope is written as text around the handler's data: the same bytes as dumping
  // {"type": "result", "id": …, "ok": …, "data" | "error": …}, without building that object
  // for every reply.
  constexpr std::string_view kHead = R"({"type": "result", "id": )";
  std::string out;
  out.reserve(128);
  out += kHead;
  if (auto at = req.find("id"); at == req.end()) {
    out += "null";
  } else if (!write_plain(*at, out)) {
    out += dumps(*at);
  }
  auto finish = [&out](std::string_view tail, const Json* body) {
    out += tail;
    if (body && !write_plain(*body, out)) out += dumps(*body);
    out += '}';
    return std::move(out);
  };
  if (!handler) {
    const Json error("неизвестный запрос: " + key);
    return finish(R"(, "ok": false, "error": )", &error);
  }
  std::optional<std::string> error;
  try {
    HandlerReply answer = (*handler)(req);
    if (!answer.error) {
      if (!answer.data) return finish(R"(, "ok": true)", nullptr);
      return finish(R"(, "ok": true, "data": )", &*answer.data);
    }
    error = std::move(answer.error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  logger().error("ipc: обработчик %s упал: %s", key, *error);
  const Json text(*error);
  return finish(R"(, "ok": false, "error": )", &text);
}

}  // namespace ipc_detail

// ---------------------------------------------------------------------------------------
// The event loop and its connections. Everything below runs on the `orvel-ipc` thread,
// except `post` from `broadcast` and `stop`.

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);  // after a failed accept (no descriptor free...)
// Connections that have not passed both checks yet. The pages open five at most at once;
// a local process without the token cannot hold more than this, far below any descriptor limit.
constexpr std::size_t kMaxPendingConnections = 32;
// Unsent replies and pushes per connection. Eight largest requests' worth: a page that
// reads keeps far below it, one that stopped reading is closed here.
constexpr std::size_t kMaxQueuedBytes = 8 * kMaxMessageBytes;
constexpr std::size_t kQueuedFrameCost = 64;  // bookkeeping per queued frame, so tiny frames count too
// A connection closed for falling behind gets this long to take its close frame.
constexpr auto kStalledCloseTimeout = std::chrono::seconds(10);

// A page's TCP stream. Its own teardown drains what the peer still sends until the peer ends
// its side: Beast 1.74's stops after the first read and closes with bytes unread, and the reset
// that follows makes the peer drop the close frame it has not read yet (a refused 1 MiB frame
// is mostly still in flight when its header is refused).
// A plain socket rather than Beast's tcp_stream: its per-operation time-out bookkeeping costs
// every reply, and the WebSocket stream's own time-outs are what the pages need.
// Bound to the loop's own executor type, not the type-erased default, which every operation
// and handler of the connection copies and calls through.
using PageSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
// Coroutines of the loop, on its executor type for the same reason.
template <typename T>
using LoopTask = asio::awaitable<T, asio::io_context::executor_type>;
constexpr asio::use_awaitable_t<asio::io_context::executor_type> on_loop;

struct PageStream : PageSocket {
  explicit PageStream(PageSocket&& accepted) : PageSocket(std::move(accepted)) {}
};

struct DrainThenClose {
  explicit DrainThenClose(PageSocket& peer) : socket(peer) {}

  PageSocket& socket;
  std::unique_ptr<std::array<char, 4096>> scratch = std::make_unique<std::array<char, 4096>>();
  // A peer that keeps sending is cut after the closing handshake's time-out.
  std::shared_ptr<asio::steady_timer> limit;

  template <typename Self>
  void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
    if (!limit) {
      limit = std::make_shared<asio::steady_timer>(socket.get_executor());
      limit->expires_after(kHandshakeTimeout);
      // The timer is this operation's: once it has finished, the socket is not touched.
      limit->async_wait([&socket = socket, alive = std::weak_ptr<asio::steady_timer>(limit)](beast::error_code e) {
        beast::error_code ignored;
        if (!e && alive.lock()) socket.close(ignored);
      });
      socket.shutdown(PageSocket::shutdown_send, ec);
      if (ec) return finish(self, ec);
    }
    if (ec) return finish(self, ec == asio::error::eof ? beast::error_code{} : ec);
    socket.async_read_some(asio::buffer(*scratch), std::move(self));
  }

  template <typename Self>
  void finish(Self& self, beast::error_code ec) {
    beast::error_code ignored;
    socket.close(ignored);
    limit.reset();
    self.complete(ec);
  }
};

// Found by the WebSocket stream through argument-dependent lookup; it is a better match than
// Beast's own for any socket. A peer that never ends its side is cut by the closing
// handshake's time-out, which closes the socket under the pending read.
template <typename Handler>
void async_teardown(beast::role_type, PageStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(beast::error_code)>(DrainThenClose(stream), handler, stream);
}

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

  // Takes no more jobs and runs none of those queued; the running one goes on. The queued
  // jobs are kept until `join`: they hold sessions, which only the loop's thread may release.
  void close() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
  }

  // After close and once the loop has ended: waits for the running job and drops the rest.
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

// The pushes a handler on a lane sends while it runs; they leave after its reply.
struct DeferredPushes {
  const IpcServer* server;
  std::vector<Json> messages;
};
thread_local DeferredPushes* t_deferred_pushes = nullptr;

}  // namespace

struct Session : std::enable_shared_from_this<Session> {
  Session(PageSocket socket, asio::io_context& ioc) : ws(std::move(socket)), deadline(ioc) {}

  websocket::stream<PageStream> ws;
  asio::steady_timer deadline;  // the handshake's, then the one of a close after falling behind
  std::deque<std::shared_ptr<const std::string>> outq;  // the front is on its way while `writing`
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool dead = false;
  bool accepted = false;
  bool closing = false;  // a close frame is on its way or queued; nothing else is sent
  std::list<Session*>::iterator pending_at;
  bool pending = false;
  // Runs once when the connection can no longer take pushes (set when it joins the clients).
  std::function<void()> on_gone;
  // Requests of this page still on each lane (a trivial one waits behind them), all of them,
  // and the page's requests without a lane that wait for them all.
  std::vector<int> on_lanes;  // by the route's lane_index
  int on_any_lane = 0;
  std::deque<Json> after_lanes;
  beast::flat_buffer in;  // the message being read
  Json request;           // the last one read, whose storage the next one reuses
  asio::steady_timer keepalive{ws.get_executor()};
  bool heard = false;   // a frame came from the page since the last keep-alive tick
  bool pinged = false;  // the last tick found it silent and pinged it

  // Every half idle time-out: a page heard from is fine, a silent one is pinged, and one still
  // silent at the next tick is cut, as the facility's keep-alive does. Kept here because the
  // facility re-arms its timer on every read, a timer system call and a wake-up per request.
  void keep_alive() {
    keepalive.expires_after(kIdleTimeout / 2);
    keepalive.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || self->dead || self->closing) return;
      if (self->heard) {
        self->heard = false;
        self->pinged = false;
      } else if (!self->pinged) {
        self->pinged = true;
        self->ws.async_ping({}, [](beast::error_code) {});
      } else {
        return self->cut();
      }
      self->keep_alive();
    });
  }

  // Queues one text frame; frames leave in the order queued. A connection whose queue already
  // holds its bound is closed with 1008 instead (one large reply always gets through).
  void send(std::shared_ptr<const std::string> frame) {
    if (dead || closing) return;
    if (queued_bytes >= kMaxQueuedBytes) {
      fall_behind();
      return;
    }
    queued_bytes += frame->size() + kQueuedFrameCost;
    outq.push_back(std::move(frame));
    if (!writing) write_next();
  }

  void write_next() {
    if (outq.empty() || dead) {
      writing = false;
      return;
    }
    writing = true;
    auto frame = outq.front();
    ws.text(true);
    // The handler holds the frame: a connection that dies meanwhile drops its queue.
    ws.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
      if (ec || self->dead) return self->mark_dead();
      self->queued_bytes -= frame->size() + kQueuedFrameCost;
      self->outq.pop_front();
      self->write_next();
    });
  }

  void leave_clients() {
    if (on_gone) std::exchange(on_gone, nullptr)();
  }

  void mark_dead() {
    if (dead) return;
    dead = true;
    writing = false;
    outq.clear();
    queued_bytes = 0;
    leave_clients();
  }

  // Too much unsent: no more pushes, the close follows the frame being written; a peer that
  // takes neither in time is cut off.
  void fall_behind() {
    leave_clients();
    deadline.expires_after(kStalledCloseTimeout);
    deadline.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->cut();
    });
    close(websocket::close_code::policy_error, "too slow");
  }

  // Starts the closing handshake once, after the frame being written (the frames still queued
  // are dropped); the socket is closed when it ends either way.
  void close(websocket::close_code code, std::string_view reason) {
    if (dead || closing) return;
    closing = true;
    outq.erase(writing ? outq.begin() + 1 : outq.begin(), outq.end());
    queued_bytes = outq.empty() ? 0 : outq.front()->size() + kQueuedFrameCost;
    const websocket::close_reason why(code, websocket::reason_string(reason.data(), reason.size()));
    ws.async_close(why, [self = shared_from_this()](beast::error_code) { self->cut(); });
  }

  void cut() {
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  }
};

struct IpcServer::Impl {
  explicit Impl(IpcServer* o) : owner(o) {}

  IpcServer* owner;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer accept_pause{ioc};
  std::set<std::shared_ptr<Session>> clients;   // passed both checks, receive pushes
  std::set<std::shared_ptr<Session>> sessions;  // every open connection, closed at stop
  std::list<Session*> pending;                  // not through the checks yet, oldest first
  std::atomic<bool> closed{false};
  bool stopping = false;
  // Every registered key: its handler and where it runs (lane nullptr: on this thread), found
  // with one lookup per request. The workers are declared last so they end first.
  struct Route {
    const RequestHandler* handler;
    LaneWorker* lane;
    std::size_t lane_index;  // into Session::on_lanes
    bool trivial;
  };
  std::unordered_map<std::string, Route> routes;
  std::unordered_map<std::string, std::unique_ptr<LaneWorker>> lanes;

  void serve(const std::shared_ptr<Session>& s, const Json& request);
  void close_lanes() {
    for (auto& [name, lane] : lanes) lane->close();
  }
  void join_lanes() {
    for (auto& [name, lane] : lanes) lane->join();
  }

  LoopTask<void> accept_loop();
  void admit(PageSocket socket);
  void end_pending(Session& s);
  LoopTask<void> handle(std::shared_ptr<Session> s);
  void read_requests(std::shared_ptr<Session> s);
  void end_session(const std::shared_ptr<Session>& s);
  void join_clients(const std::shared_ptr<Session>& s);
  void dispatch(const Json& message);
  void shutdown();
};

namespace {

std::shared_ptr<const std::string> frame_of(const Json& j) {
  std::string text;
  if (!ipc_detail::write_plain(j, text)) text = dumps(j);
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

// No accept error ends the loop: out of descriptors, a connection reset before it was taken
// and the like pass once the cause is gone.
LoopTask<void> IpcServer::Impl::accept_loop() {
  bool failing = false;
  while (!stopping) {
    beast::error_code ec;
    PageSocket socket(ioc);
    co_await acceptor->async_accept(socket, asio::redirect_error(on_loop, ec));
    if (stopping) break;
    if (ec) {
      if (!failing) logger().warning("ipc: не удалось принять подключение: %s — сервер продолжает", ec.message());
      failing = true;
      accept_pause.expires_after(kAcceptRetry);
      co_await accept_pause.async_wait(asio::redirect_error(on_loop, ec));
      continue;
    }
    failing = false;
    admit(std::move(socket));
  }
}

void IpcServer::Impl::admit(PageSocket socket) {
  beast::error_code ignored;
  // Replies are small and answer a request at once: Nagle's wait for the peer's delayed
  // acknowledgement would hold each one about 40 ms.
  socket.set_option(tcp::no_delay(true), ignored);
  if (pending.size() >= kMaxPendingConnections) {
    Session* oldest = pending.front();
    end_pending(*oldest);
    oldest->cut();
  }
  auto s = std::make_shared<Session>(std::move(socket), ioc);
  s->pending_at = pending.insert(pending.end(), s.get());
  s->pending = true;
  s->deadline.expires_after(kHandshakeTimeout);
  s->deadline.async_wait([weak = std::weak_ptr<Session>(s)](beast::error_code ec) {
    if (auto locked = weak.lock(); locked && !ec && locked->pending) locked->cut();
  });
  asio::co_spawn(ioc, handle(std::move(s)), asio::detached);
}

void IpcServer::Impl::end_pending(Session& s) {
  if (!s.pending) return;
  s.pending = false;
  pending.erase(s.pending_at);
  s.deadline.cancel();
}

void IpcServer::Impl::join_clients(const std::shared_ptr<Session>& s) {
  clients.insert(s);
  owner->client_count_ = clients.size();
  s->on_gone = [this, weak = std::weak_ptr<Session>(s)] {
    if (auto locked = weak.lock()) clients.erase(locked);
    owner->client_count_ = clients.size();
  };
}

LoopTask<void> IpcServer::Impl::handle(std::shared_ptr<Session> s) {
  sessions.insert(s);
  bool opened = true;
  try {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(s->ws.next_layer(), buffer, req, on_loop);
    if (!websocket::is_upgrade(req)) {
      end_pending(*s);
      sessions.erase(s);
      co_return;
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();  // see Session::keep_alive
    timeouts.keep_alive_pings = false;
    s->ws.set_option(timeouts);
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    s->ws.set_option(deflate);
    // Checked on each frame header against the length it announces (the fragments of one
    // message summed, a compressed message on its inflated size): a frame over the bound is
    // refused with 1009 before its payload is waited for.
    s->ws.read_message_max(kMaxMessageBytes);
    co_await s->ws.async_accept(req, on_loop);
    s->accepted = true;

    std::optional<std::string> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
    const bool origin_ok = ipc_detail::origin_allowed(origin, owner->allowed_hosts_);
    const bool authorized = !owner->token_.empty() &&
                            ipc_detail::constant_time_equal(ipc_detail::query_param(std::string(req.target()), "token"),
                                                            owner->token_);
    if (!origin_ok) {
      logger().warning("ipc: отклонён хендшейк с недоверенного Origin: %r", origin.value_or(""));
      s->close(static_cast<websocket::close_code>(kCloseForbiddenOrigin), "forbidden origin");
    } else if (!authorized) {
      if (owner->token_.empty() && !owner->warned_no_token_.exchange(true))
        logger().warning("ipc: токен доступа не задан — все подключения отклоняются");
      s->close(static_cast<websocket::close_code>(kCloseUnauthorized), "unauthorized");
    } else {
      end_pending(*s);
      join_clients(s);
      s->ws.control_callback([raw = s.get()](websocket::frame_type, beast::string_view) { raw->heard = true; });
      s->keep_alive();
      logger().debug("ipc: клиент подключён (%d всего)", static_cast<long long>(clients.size()));
      // Which page it is (its path; the query with the token stays out of the log).
      const std::string target(req.target());
      logger().debug("ipc: страница %r", target.substr(0, target.find('?')));
      if (auto last = owner->last_state()) s->send(frame_of(*last));
      static const auto ready = std::make_shared<const std::string>(R"({"type": "ready"})");
      s->send(ready);
    }

  } catch (const std::exception&) {
    // A closed or lost connection ends quietly.
    opened = false;
  }
  // A refused or closing connection reads on until its closing handshake has ended.
  if (opened && !stopping) {
    read_requests(std::move(s));
    co_return;
  }
  end_session(s);
}

// One callback per message rather than a coroutine: resuming one costs every request more.
void IpcServer::Impl::read_requests(std::shared_ptr<Session> s) {
  Session& session = *s;
  session.in.clear();
  session.ws.async_read(session.in, [this, s = std::move(s)](beast::error_code ec, std::size_t) mutable {
    if (ec) return end_session(s);
    s->heard = true;
    if (!s->closing) {
      try {
        const auto* data = static_cast<const char*>(s->in.data().data());
        if (ipc_detail::parse_request_into(std::string_view(data, s->in.size()), !s->ws.got_text(), s->request))
          serve(s, s->request);
      } catch (const std::exception&) {
        // Only memory can run out here: the connection ends as a lost one does.
        return end_session(s);
      }
    }
    if (stopping) return end_session(s);
    read_requests(std::move(s));
  });
}

void IpcServer::Impl::end_session(const std::shared_ptr<Session>& s) {
  end_pending(*s);
  s->leave_clients();
  sessions.erase(s);
}

void IpcServer::Impl::serve(const std::shared_ptr<Session>& s, const Json& request) {
  std::string key = ipc_detail::request_key(request);
  auto found = routes.find(key);
  const Route* route = found == routes.end() ? nullptr : &found->second;
  if (!route || !route->lane) {
    if (s->on_any_lane > 0) {
      // Without a lane (an unknown key among them) a request comes after all the page sent before.
      s->after_lanes.push_back(request);
      return;
    }
    s->send(std::make_shared<const std::string>(ipc_detail::reply_to(route ? route->handler : nullptr, request, key)));
    return;
  }
  if (s->on_lanes.size() <= route->lane_index) s->on_lanes.resize(lanes.size());
  int& on_lane = s->on_lanes[route->lane_index];
  if (route->trivial && on_lane == 0) {
    s->send(std::make_shared<const std::string>(ipc_detail::reply_to(route->handler, request, key)));
    return;
  }
  LaneWorker* lane = route->lane;
  const RequestHandler* handler = route->handler;
  const std::size_t lane_index = route->lane_index;
  ++on_lane;
  ++s->on_any_lane;
  // The job hands the session back to the loop with the reply: it is never released, nor
  // touched, on the lane's thread. The lanes end before the loop does (stop, ~Impl).
  lane->post([this, s, handler, lane_index, request, key = std::move(key)]() mutable {
    DeferredPushes pushes{owner, {}};
    t_deferred_pushes = &pushes;
    std::string reply;
    try {
      reply = ipc_detail::reply_to(handler, request, key);
    } catch (...) {
      // answer_request turns every handler failure into a reply; only memory can run out here.
      logger().exception("ipc: ответ на запрос не собран");
    }
    t_deferred_pushes = nullptr;
    asio::post(ioc, [this, s = std::move(s), lane_index, reply = std::move(reply),
                     pushes = std::move(pushes.messages)]() mutable {
      --s->on_lanes[lane_index];
      --s->on_any_lane;
      if (!reply.empty()) s->send(std::make_shared<const std::string>(std::move(reply)));
      for (const Json& message : pushes) dispatch(message);
      while (s->on_any_lane == 0 && !s->after_lanes.empty()) {
        Json waiting = std::move(s->after_lanes.front());
        s->after_lanes.pop_front();
        serve(s, waiting);
      }
    });
  });
}

void IpcServer::Impl::dispatch(const Json& message) {
  if (clients.empty()) return;
  auto frame = frame_of(message);
  // A snapshot: a connection that falls behind leaves the clients while this runs.
  for (auto& s : std::vector<std::shared_ptr<Session>>(clients.begin(), clients.end())) s->send(frame);
}

void IpcServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  accept_pause.cancel();
  for (auto& s : std::vector<std::shared_ptr<Session>>(sessions.begin(), sessions.end())) {
    if (s->accepted && s->ws.is_open() && !s->closing) {
      s->close(websocket::close_code::going_away, "");
    } else {
      s->cut();
    }
  }
}

// ---------------------------------------------------------------------------------------

IpcServer::IpcServer(std::string host, int port, std::optional<std::string> token,
                     const std::set<std::string>& allowed_origin_hosts)
    : host_(std::move(host)), port_(port), token_(token.value_or("")), allowed_hosts_(builtin_origin_hosts()) {
  for (const auto& h : allowed_origin_hosts) allowed_hosts_.insert(ascii_lower(h));
}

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
  std::unordered_map<const LaneWorker*, std::size_t> lane_index;
  for (const auto& [key, handler] : handlers_) {
    Impl::Route& route = impl->routes[key];
    route = {&handler, nullptr, 0, false};
    auto lane = lanes_.find(key);
    if (lane == lanes_.end()) continue;
    auto& worker = impl->lanes[lane->second.name];
    if (!worker) worker = std::make_unique<LaneWorker>(lane->second.name);
    route.lane = worker.get();
    route.lane_index = lane_index.emplace(worker.get(), lane_index.size()).first->second;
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
      asio::co_spawn(
          impl->ioc,
          // Handlers queued on the loop hold a plain pointer: the loop and its pending work
          // belong to Impl and end with it, so they never outlive it.
          [self = impl.get()]() -> LoopTask<void> { co_await self->accept_loop(); },
          asio::detached);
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
  // Connections that did not finish their closing handshake in time are cut.
  if (done_.valid() && done_.wait_for(kStopWait) != std::future_status::ready) impl->ioc.stop();
  thread_.join();
  // The handlers still running finish; their replies go nowhere.
  impl->join_lanes();
  // Dropping the loop closes whatever sockets a cut-short shutdown left open.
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
  if (!impl || impl->closed) return;
  asio::post(impl->ioc, [self = impl.get(), message] { self->dispatch(message); });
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
