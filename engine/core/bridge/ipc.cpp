#include "core/bridge/ipc.hpp"


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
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

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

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

// reply_to's frame appended to `out` (the page's own buffer, reused from reply to reply).
void append_reply(const RequestHandler* handler, const Json& req, const std::string& key, std::string& out);

std::string reply_to(const RequestHandler* handler, const Json& req, const std::string& key) {
  std::string out;
  out.reserve(128);
  append_reply(handler, req, key, out);
  return out;
}

void append_reply(const RequestHandler* handler, const Json& req, const std::string& key, std::string& out) {
  // The envelope is written as text around the handler's data: the same bytes as dumping
  // {"type": "result", "id": …, "ok": …, "data" | "error": …}, without building that object
  // for every reply.
  constexpr std::string_view kHead = R"({"type": "result", "id": )";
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
// The connections. `ipc-accept` takes them and `orvel-ipc`, a small event loop, times the checks
// and the keep-alive; each accepted page then has a thread blocked in a read on its own socket,
// which serves its requests and writes their replies, and a thread that writes what its socket
// did not take at once.

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);  // after a failed accept (no descriptor free...)
// Connections that have not passed both checks yet. The pages open five at most at once;
// a local process without the token cannot hold more than this, far below any descriptor limit.
constexpr std::size_t kMaxPendingConnections = 32;
// Unsent replies and pushes per connection. Eight largest requests' worth: a page that
// reads keeps far below it, one that stopped reading is closed here.
constexpr std::size_t kMaxQueuedBytes = 8 * kMaxMessageBytes;
constexpr std::size_t kQueuedFrameCost = 64;  // bookkeeping per queued frame, so tiny frames count too
// A connection closed for falling behind, or closing, gets this long to finish.
constexpr auto kCloseTimeout = std::chrono::seconds(10);
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : std::uint8_t { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9, op_pong = 10 };
enum CloseCode : int {
  close_normal = 1000,
  close_going_away = 1001,
  close_protocol_error = 1002,
  close_bad_payload = 1007,
  close_policy = 1008,
  close_too_big = 1009,
};

using LoopAcceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

// A page's socket in blocking mode, used by its own threads. Ending it from another thread is
// `interrupt`: it wakes a read or a write blocked on it, on both systems, and leaves the handle
// open until its owner closes it.
#if defined(_WIN32)
using NativeSocket = SOCKET;
const NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
#endif

long socket_recv(NativeSocket s, char* data, std::size_t n) {
#if defined(_WIN32)
  const int got = ::recv(s, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  return got == SOCKET_ERROR ? -1 : got;
#else
  for (;;) {
    const ssize_t got = ::recv(s, data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
#endif
}

// Writes `head` then `body` whole, in one call where the system takes them at once.
bool socket_send(NativeSocket s, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
#if defined(_WIN32)
    WSABUF bufs[2];
    DWORD count = 0;
    if (!head.empty()) bufs[count++] = {static_cast<ULONG>(head.size()), const_cast<char*>(head.data())};
    const std::size_t part = std::min<std::size_t>(body.size(), 1 << 30);
    if (part) bufs[count++] = {static_cast<ULONG>(part), const_cast<char*>(body.data())};
    DWORD sent = 0;
    if (::WSASend(s, bufs, count, &sent, 0, nullptr, nullptr) != 0) return false;
    std::size_t done = sent;
#else
    if (body.empty()) {
      const ssize_t sent = ::send(s, head.data(), head.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      head.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    iovec parts[2];
    int count = 0;
    if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
    if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    const ssize_t sent = ::sendmsg(s, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t done = static_cast<std::size_t>(sent);
#endif
    const std::size_t from_head = std::min(done, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(done - from_head);
  }
  return true;
}

// Writes what the socket takes without waiting: the bytes written (0 when it takes none), or
// -1 when it failed.
#if defined(_WIN32)
// Windows has no write that does not wait beside a blocking read on the same socket, but a send
// buffer with room takes a whole send at once there: the frame goes when the socket is writable.
long socket_try_send(NativeSocket s, std::string_view head, std::string_view body) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  timeval now{0, 0};
  const int ready = ::select(0, nullptr, &writable, nullptr, &now);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  return socket_send(s, head, body) ? static_cast<long>(head.size() + body.size()) : -1;
}
#else
long socket_try_send(NativeSocket s, std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t sent = ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}
#endif

void socket_shutdown_send(NativeSocket s) {
#if defined(_WIN32)
  ::shutdown(s, SD_SEND);
#else
  ::shutdown(s, SHUT_WR);
#endif
}

void socket_interrupt(NativeSocket s) {
#if defined(_WIN32)
  ::shutdown(s, SD_BOTH);
  // A blocking recv on Windows does not always end at shutdown; cancelling its I/O does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// Takes a connection waiting on a listener in non-blocking mode; kNoSocket with the system's
// error code in `error` otherwise (none waiting: `would_block`). The connection is made
// blocking, with Nagle's algorithm off: replies are small and answer a request at once, and
// Nagle's wait for the peer's delayed acknowledgement would hold each one about 40 ms.
NativeSocket socket_accept(NativeSocket listener, int& error, bool& would_block) {
  for (;;) {
    NativeSocket s = ::accept(listener, nullptr, nullptr);
#if defined(_WIN32)
    if (s == INVALID_SOCKET) {
      error = ::WSAGetLastError();
      if (error == WSAEINTR) continue;
      would_block = error == WSAEWOULDBLOCK;
      return kNoSocket;
    }
    // An accepted socket takes over the listener's non-blocking mode there.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
#else
    if (s < 0) {
      error = errno;
      if (error == EINTR) continue;
      would_block = error == EAGAIN || error == EWOULDBLOCK;
      return kNoSocket;
    }
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
    return s;
  }
}

void socket_close(NativeSocket s) {
#if defined(_WIN32)
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// What Beast's HTTP reader needs of a stream: blocking reads of the page's socket.
struct BlockingReadStream {
  NativeSocket socket;

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      const long got = socket_recv(socket, static_cast<char*>(b.data()), b.size());
      if (got > 0) return static_cast<std::size_t>(got);
      ec = got == 0 ? beast::error_code(asio::error::eof) : beast::error_code(asio::error::connection_reset);
      return 0;
    }
    return 0;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

std::string base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A server frame's header (servers never mask): FIN set, the opcode, the length.
std::size_t frame_header(std::uint8_t opcode, std::size_t length, char (&out)[10], bool compressed = false) {
  out[0] = static_cast<char>(0x80 | (compressed ? 0x40 : 0) | opcode);
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
  return 10;
}

bool valid_close_code(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

std::shared_ptr<const std::string> close_payload(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason.substr(0, 123);
  return std::make_shared<const std::string>(std::move(p));
}

// permessage-deflate as agreed in the handshake: our messages deflated, the page's inflated,
// each stream keeping its window across messages unless the page asked otherwise.
struct MessageDeflate {
  beast::zlib::deflate_stream out;
  beast::zlib::inflate_stream in;
  bool reset_out = false, reset_in = false;

  std::string deflate(std::string_view message) {
    std::string z(message.size() / 2 + 64, '\0');
    beast::zlib::z_params zs;
    zs.next_in = message.data();
    zs.avail_in = message.size();
    std::size_t used = 0;
    for (;;) {
      zs.next_out = z.data() + used;
      zs.avail_out = z.size() - used;
      beast::error_code ec;
      out.write(zs, beast::zlib::Flush::sync, ec);
      used = z.size() - zs.avail_out;
      // Flushed when the input is taken and room was left.
      if (zs.avail_in == 0 && zs.avail_out > 0) break;
      if (ec && ec != beast::zlib::error::need_buffers) throw std::runtime_error("deflate: " + ec.message());
      z.resize(z.size() * 2);
    }
    z.resize(used);
    // The sync flush's empty block ends every message; the receiver adds it back.
    if (z.size() >= 4 && z.compare(z.size() - 4, 4, std::string_view("\x00\x00\xff\xff", 4)) == 0) z.resize(z.size() - 4);
    if (reset_out) out.reset();
    return z;
  }

  // Inflates `z` (the message as it came, extended here) into `message`; false when it is not
  // deflate data or when it would inflate past `limit` (then `too_big`).
  bool inflate(std::string& z, std::string& message, std::size_t limit, bool& too_big) {
    z.append("\x00\x00\xff\xff", 4);
    message.resize(std::min(limit + 1, std::max<std::size_t>(z.size() * 4, 4096)));
    beast::zlib::z_params zs;
    zs.next_in = z.data();
    zs.avail_in = z.size();
    std::size_t used = 0;
    too_big = false;
    for (;;) {
      zs.next_out = message.data() + used;
      zs.avail_out = message.size() - used;
      beast::error_code ec;
      in.write(zs, beast::zlib::Flush::sync, ec);
      used = message.size() - zs.avail_out;
      if (ec && ec != beast::zlib::error::need_buffers && ec != beast::zlib::error::end_of_stream) return false;
      if (zs.avail_in == 0 && zs.avail_out > 0) break;
      if (used > limit) {
        too_big = true;
        return false;
      }
      if (zs.avail_out == 0) {
        message.resize(std::min(limit + 1, message.size() * 2));
      } else if (ec) {
        return false;  // no progress with input left
      }
    }
    if (used > limit) {
      too_big = true;
      return false;
    }
    message.resize(used);
    if (reset_in) in.clear();
    return true;
  }
};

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

std::shared_ptr<const std::string> frame_of(const Json& j) {
  std::string text;
  if (!ipc_detail::write_plain(j, text)) text = dumps(j);
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

struct Conn;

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
    std::size_t lane_index;  // into Conn::on_lanes
    bool trivial;
  };
  std::unordered_map<std::string, Route> routes;
  std::unordered_map<std::string, std::unique_ptr<LaneWorker>> lanes;
  // Handlers without a lane run one at a time across all pages, as on one thread.
  std::mutex laneless_mu;

  // The loop's: every connection not yet reaped, and those still in their checks, oldest first.
  std::set<std::shared_ptr<Conn>> conns;
  std::list<Conn*> pending;
  // Connections whose threads still run; stop waits for them.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::size_t live = 0;
  // Passed both checks, receive pushes.
  std::mutex clients_mu;
  std::set<std::shared_ptr<Conn>> clients;

  // Writes the pushes sent from outside the handlers (see dispatch_later). Last: it ends before
  // what it uses.
  std::unique_ptr<LaneWorker> pusher = std::make_unique<LaneWorker>("push");

  void close_lanes() {
    for (auto& [name, lane] : lanes) lane->close();
  }
  void join_lanes() {
    for (auto& [name, lane] : lanes) lane->join();
    pusher->join();
  }

  void accept_run();
  void stop_accepting();
  void admit(NativeSocket native);
  void end_pending(Conn& c);
  void reap(Conn* c);
  void keep_alive();
  void cut_after(const std::weak_ptr<Conn>& c, std::chrono::steady_clock::duration after);
  bool join_clients(const std::shared_ptr<Conn>& c);
  // The close code refusing a page's handshake (its Origin, then its token); 0 when it passes.
  int refusal(const http::request<http::string_body>& req);
  void leave_clients(Conn& c);
  void dispatch(const Json& message);
  void dispatch_later(const Json& message);
  void shutdown();
  bool wait_ended(std::chrono::milliseconds within);
  void end_all();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(IpcServer::Impl& server, NativeSocket s) : impl(server), socket(s) {}
  ~Conn() {
    if (socket != kNoSocket) socket_close(socket);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Out {
    std::shared_ptr<const std::string> payload;
    std::uint8_t opcode;
    std::size_t written = 0;  // of the whole frame, header included, when it left in part
    bool compressed = false;  // `payload` is deflated already
    std::size_t counted = 0;  // what it adds to queued_bytes
  };

  IpcServer::Impl& impl;
  NativeSocket socket;
  std::unique_ptr<MessageDeflate> pmd;  // set in the handshake when agreed; used with the claims below
  std::mutex socket_mu;  // its closing against interrupt from other threads
  NamedThread reader;    // reads, serves, writes replies inline; joined by the loop or stop
  NamedThread writer;    // writes what was queued; joined by the reader

  // The loop's.
  std::list<Conn*>::iterator pending_at;
  bool pending = false;
  bool pinged = false;  // the last keep-alive tick found it silent and pinged it
  std::atomic<bool> checked{false};   // through both checks
  std::atomic<bool> accepted{false};  // answered 101: a close frame may be sent
  std::atomic<bool> heard{false};     // a frame came since the last keep-alive tick

  std::mutex mu;  // guards everything below
  std::condition_variable wake;
  std::deque<Out> outq;  // the front is on its way while `front_sending`
  std::size_t queued_bytes = 0;
  bool sending = false;        // a thread is writing to the socket
  bool front_sending = false;  // ... the front of the queue
  bool closing = false;        // a close frame is queued or sent; nothing else is sent
  bool close_sent = false;
  bool dead = false;  // nothing more is written
  bool in_clients = false;
  // Requests of this page still on each lane (a trivial one waits behind them), all of them,
  // and the page's requests without a lane that wait for them all.
  std::vector<int> on_lanes;
  int on_any_lane = 0;
  std::deque<Json> after_lanes;
  bool deferred_running = false;
  // Set with `closing` or `dead`: the reader serves no more (read without the lock; a request
  // that slips past it gets no reply, as its reply finds the connection closing).
  std::atomic<bool> stopped_serving{false};

  void start() {
    reader = NamedThread("ipc-page", [this] { run(); });
  }

  void interrupt() {
    std::lock_guard lock(socket_mu);
    if (socket != kNoSocket) socket_interrupt(socket);
  }

  // --- writing -------------------------------------------------------------------------

  // With the sending claim held: a data frame deflated where the page agreed to it.
  void prepare(Out& out) {
    if (!pmd || out.compressed || out.opcode >= op_close) return;
    out.payload = std::make_shared<const std::string>(pmd->deflate(*out.payload));
    out.compressed = true;
  }

  // A frame's header (written into `head`) and payload, less the first `skip` bytes of the two.
  static std::pair<std::string_view, std::string_view> frame_rest(std::uint8_t opcode, std::string_view payload,
                                                                 bool compressed, std::size_t skip, char (&head)[10]) {
    std::string_view h(head, frame_header(opcode, payload.size(), head, compressed));
    const std::size_t from_head = std::min(skip, h.size());
    h.remove_prefix(from_head);
    payload.remove_prefix(skip - from_head);
    return {h, payload};
  }
  bool write_frame(const Out& out, std::size_t skip = 0) {
    return write_frame(out.opcode, *out.payload, skip, out.compressed);
  }
  bool write_frame(std::uint8_t opcode, std::string_view payload, std::size_t skip = 0, bool compressed = false) {
    char head[10];
    const auto [h, body] = frame_rest(opcode, payload, compressed, skip, head);
    return socket_send(socket, h, body);
  }
  // The front frame has gone whole (mu held).
  void pop_written_locked() {
    const bool was_close = outq.front().opcode == op_close;
    queued_bytes -= outq.front().counted;
    outq.pop_front();
    if (was_close) {
      close_sent = true;
      wake.notify_all();
    }
  }

  static std::size_t cost(const std::string& payload) { return payload.size() + kQueuedFrameCost; }
  static constexpr std::size_t kHeadRoom = 10;  // the longest frame header
  std::string reply_buffer;  // the reader's, for its replies

  // Queues a frame (mu held); false when the connection must leave the clients after unlocking.
  // A connection whose queue already holds its bound is closed with 1008 instead (one large
  // frame always gets through).
  bool enqueue_locked(std::shared_ptr<const std::string> payload, std::uint8_t opcode, bool wake_writer = true) {
    if (dead || closing) return true;
    if (queued_bytes >= kMaxQueuedBytes) {
      impl.cut_after(weak_from_this(), kCloseTimeout);
      close_locked(close_policy, "too slow");
      return false;
    }
    const std::size_t counted = cost(*payload);
    queued_bytes += counted;
    outq.push_back({std::move(payload), opcode, 0, false, counted});
    if (wake_writer) wake.notify_all();
    return true;
  }

  // Queues a frame for `flush` to write (a push: the writer is not woken for it).
  void enqueue(std::shared_ptr<const std::string> payload) {
    bool stays;
    {
      std::lock_guard lock(mu);
      stays = enqueue_locked(std::move(payload), op_text, false);
    }
    if (!stays) impl.leave_clients(*this);
  }

  // From any thread, never blocking on the network: what is queued goes into the socket's
  // buffer at once, in order, where the system allows a write that does not wait; what does
  // not fit is left to the writer. Nothing is done while another thread writes: it wakes the
  // writer for what it finds queued when it is done.
  void flush() {
    std::unique_lock lock(mu);
    while (!dead && !sending && !outq.empty()) {
      Out out = outq.front();
      sending = front_sending = true;
      lock.unlock();
      long done = -1;
      char head[10];
      std::size_t whole = 0;
      try {
        prepare(out);
        const auto [h, body] = frame_rest(out.opcode, *out.payload, out.compressed, out.written, head);
        whole = out.written + h.size() + body.size();
        done = socket_try_send(socket, h, body);
      } catch (const std::exception&) {
        // Only memory can run out here: the connection ends as a lost one does.
      }
      lock.lock();
      sending = front_sending = false;
      if (dead) return;
      if (done < 0) return lose(lock);
      Out& front = outq.front();
      if (out.written + static_cast<std::size_t>(done) < whole) {
        // The rest waits for the writer, as prepared.
        front.payload = std::move(out.payload);
        front.compressed = out.compressed;
        front.written = out.written + static_cast<std::size_t>(done);
        wake.notify_all();
        return;
      }
      pop_written_locked();
    }
    if (!dead && sending && !outq.empty()) wake.notify_all();
  }

  void send(std::shared_ptr<const std::string> payload, std::uint8_t opcode = op_text) {
    bool stays;
    {
      std::lock_guard lock(mu);
      if (dead || closing) return;
      stays = enqueue_locked(std::move(payload), opcode, false);
    }
    if (!stays) impl.leave_clients(*this);
    flush();
  }

  // A reply from this page's reader: written here at once when nothing is ahead of it.
  // `framed`: kHeadRoom bytes for the frame's header, then the reply.
  void reply_now(std::string& framed) {
    const std::string_view text(framed.data() + kHeadRoom, framed.size() - kHeadRoom);
    std::unique_lock lock(mu);
    if (dead || closing) return;
    if (sending || !outq.empty()) {
      const bool stays = enqueue_locked(std::make_shared<const std::string>(text), op_text);
      lock.unlock();
      if (!stays) impl.leave_clients(*this);
      return;
    }
    sending = true;
    const std::size_t counted = text.size() + kQueuedFrameCost;
    queued_bytes += counted;
    lock.unlock();
    bool ok = false;
    try {
      if (pmd) {
        ok = write_frame(op_text, pmd->deflate(text), 0, true);
      } else {
        // The header goes in front of the reply: one contiguous write.
        char head[10];
        const std::size_t n = frame_header(op_text, text.size(), head);
        std::memcpy(framed.data() + kHeadRoom - n, head, n);
        ok = socket_send(socket, std::string_view(framed.data() + kHeadRoom - n, n + text.size()), {});
      }
    } catch (const std::exception&) {
      // Only memory can run out here: the connection ends as a lost one does.
    }
    lock.lock();
    sending = false;
    if (dead) return;
    queued_bytes -= counted;
    if (!ok) return lose(lock);
    if (!outq.empty()) wake.notify_all();
  }

  // The socket failed: nothing more is written, the reader is woken.
  void lose(std::unique_lock<std::mutex>& lock) {
    dead = true;
    stopped_serving = true;
    outq.clear();
    queued_bytes = 0;
    wake.notify_all();
    lock.unlock();
    impl.leave_clients(*this);
    interrupt();
  }

  // Starts the closing handshake once, after the frame being written (the frames still queued
  // are dropped).
  void close_locked(int code, std::string_view reason) { close_with_locked(close_payload(code, reason)); }
  // `keep_queued`: the frames queued go first (the answer to the page's own close).
  void close_with_locked(std::shared_ptr<const std::string> payload, bool keep_queued = false) {
    if (dead || closing) return;
    closing = true;
    stopped_serving = true;
    // A frame on its way, or gone in part, is finished first.
    const bool keep_front = !outq.empty() && (front_sending || outq.front().written > 0);
    if (!keep_queued) {
      outq.erase(keep_front ? outq.begin() + 1 : outq.begin(), outq.end());
      queued_bytes = keep_front ? outq.front().counted : 0;
    }
    const std::size_t counted = cost(*payload);
    queued_bytes += counted;
    outq.push_back({std::move(payload), op_close, 0, false, counted});
    wake.notify_all();
  }
  void close(int code, std::string_view reason) {
    {
      std::lock_guard lock(mu);
      close_locked(code, reason);
    }
    impl.leave_clients(*this);
  }

  bool deferred_ready() const { return on_any_lane == 0 && !after_lanes.empty() && !deferred_running; }

  void write_queued() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return dead || (!sending && !outq.empty()) || deferred_ready(); });
      if (dead) return;
      if (deferred_ready()) {
        run_deferred(lock);
        continue;
      }
      Out out = outq.front();
      sending = front_sending = true;
      lock.unlock();
      bool ok = false;
      try {
        prepare(out);
        ok = write_frame(out, out.written);
      } catch (const std::exception&) {
        // Only memory can run out here: the connection ends as a lost one does.
      }
      lock.lock();
      sending = front_sending = false;
      if (dead) return;  // the queue is gone with the connection
      if (!ok) return lose(lock);
      pop_written_locked();
    }
  }

  // --- serving ---------------------------------------------------------------------------

  // Answers here, on this thread: the reply, then the pushes its handler sent.
  void answer_here(const IpcServer::Impl::Route* route, const Json& request, const std::string& key, bool queued) {
    DeferredPushes pushes{impl.owner, {}};
    t_deferred_pushes = &pushes;
    std::string deferred;
    std::string& reply = queued ? deferred : reply_buffer;
    reply.assign(kHeadRoom, '\0');
    try {
      if (route && !route->lane) {
        std::lock_guard serial(impl.laneless_mu);
        ipc_detail::append_reply(route->handler, request, key, reply);
      } else {
        ipc_detail::append_reply(route ? route->handler : nullptr, request, key, reply);
      }
    } catch (...) {
      t_deferred_pushes = nullptr;
      throw;
    }
    t_deferred_pushes = nullptr;
    if (queued) {
      send(std::make_shared<const std::string>(reply.substr(kHeadRoom)));
    } else {
      reply_now(reply);
    }
    for (const Json& message : pushes.messages) impl.dispatch(message);
  }

  void serve(const Json& request) {
    std::string key = ipc_detail::request_key(request);
    auto found = impl.routes.find(key);
    const IpcServer::Impl::Route* route = found == impl.routes.end() ? nullptr : &found->second;
    if (!route || !route->lane) {
      {
        std::lock_guard lock(mu);
        if (on_any_lane > 0 || !after_lanes.empty() || deferred_running) {
          // Without a lane (an unknown key among them) a request comes after all the page sent before.
          after_lanes.push_back(request);
          return;
        }
      }
      return answer_here(route, request, key, false);
    }
    const std::size_t lane_index = route->lane_index;
    {
      std::lock_guard lock(mu);
      if (on_lanes.size() <= lane_index) on_lanes.resize(impl.lanes.size());
      if (!(route->trivial && on_lanes[lane_index] == 0)) {
        ++on_lanes[lane_index];
        ++on_any_lane;
        route = nullptr;
      }
    }
    if (route) return answer_here(route, request, key, false);
    found->second.lane->post([self = shared_from_this(), handler = found->second.handler, lane_index, request,
                              key = std::move(key)]() mutable {
      DeferredPushes pushes{self->impl.owner, {}};
      t_deferred_pushes = &pushes;
      std::string reply;
      try {
        reply = ipc_detail::reply_to(handler, request, key);
      } catch (...) {
        // reply_to turns every handler failure into a reply; only memory can run out here.
        logger().exception("ipc: ответ на запрос не собран");
      }
      t_deferred_pushes = nullptr;
      if (!reply.empty()) self->send(std::make_shared<const std::string>(std::move(reply)));
      for (const Json& message : pushes.messages) self->impl.dispatch(message);
      std::lock_guard lock(self->mu);
      --self->on_lanes[lane_index];
      if (--self->on_any_lane == 0 && !self->after_lanes.empty()) self->wake.notify_all();
    });
  }

  // On the writer's thread: the page's requests without a lane whose turn has come.
  void run_deferred(std::unique_lock<std::mutex>& lock) {
    Json request = std::move(after_lanes.front());
    after_lanes.pop_front();
    if (closing) return;
    deferred_running = true;
    lock.unlock();
    try {
      const std::string key = ipc_detail::request_key(request);
      auto found = impl.routes.find(key);
      answer_here(found == impl.routes.end() ? nullptr : &found->second, request, key, true);
    } catch (...) {
      logger().exception("ipc: ответ на запрос не собран");
    }
    lock.lock();
    deferred_running = false;
  }

  // --- reading ---------------------------------------------------------------------------

  // Bytes read from the socket and not used yet.
  std::vector<char> in = std::vector<char>(64 * 1024);
  std::size_t in_begin = 0, in_end = 0;

  bool fill(std::size_t n) {
    if (in_end - in_begin >= n) return true;
    if (in_begin > 0) {
      std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    if (in.size() < n) in.resize(n);
    while (in_end < n) {
      const long got = socket_recv(socket, in.data() + in_end, in.size() - in_end);
      if (got <= 0) return false;
      in_end += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Reads exactly `n` bytes into `out`; large payloads go straight into it.
  bool read_exact(char* out, std::size_t n) {
    const std::size_t have = std::min(n, in_end - in_begin);
    std::memcpy(out, in.data() + in_begin, have);
    in_begin += have;
    out += have;
    n -= have;
    if (n == 0) return true;
    if (n < in.size() / 2) {
      if (!fill(n)) return false;
      std::memcpy(out, in.data() + in_begin, n);
      in_begin += n;
      return true;
    }
    while (n > 0) {
      const long got = socket_recv(socket, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // Reads what the peer still sends until it ends its side, so that closing leaves nothing
  // unread (a reset would make the peer drop the close frame it has not read yet).
  void drain() {
    impl.cut_after(weak_from_this(), kCloseTimeout);
    in_begin = in_end = 0;
    while (socket_recv(socket, in.data(), in.size()) > 0) {
    }
  }

  // Waits until the close frame has left (or the socket failed), then ends our side.
  void finish_closing() {
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return close_sent || dead; });
    }
    socket_shutdown_send(socket);
    drain();
  }

  // A frame the server refuses: the close goes, the rest is read and dropped.
  void fail(int code) {
    close(code, "");
    finish_closing();
  }

  static void unmask(char* data, std::size_t n, const unsigned char (&mask)[4]) {
    std::uint64_t word;
    unsigned char eight[8];
    for (int i = 0; i < 8; ++i) eight[i] = mask[i & 3];
    std::memcpy(&word, eight, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      chunk ^= word;
      std::memcpy(data + i, &chunk, 8);
    }
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
  }

  void read_frames() {
    std::string message, inflated;
    bool in_message = false, binary = false, compressed = false;
    Json request;  // the last one read, whose storage the next one reuses
    std::string control;
    for (;;) {
      if (!fill(2)) return;
      const auto b0 = static_cast<unsigned char>(in[in_begin]), b1 = static_cast<unsigned char>(in[in_begin + 1]);
      const bool fin = b0 & 0x80;
      const std::uint8_t opcode = b0 & 0x0F;
      std::size_t head = 2;
      std::uint64_t length = b1 & 0x7F;
      if (length == 126) head += 2;
      if (length == 127) head += 8;
      if (!fill(head)) return;
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in_begin);
      if (length == 126) length = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
      if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
      }
      const bool control_frame = opcode >= 8;
      // Reserved bits (the first only for the first frame of a message, once deflate is agreed),
      // an unmasked client frame.
      const bool rsv1 = b0 & 0x40;
      bool bad = (b0 & 0x30) != 0 || !(b1 & 0x80) || (rsv1 && (!pmd || control_frame || opcode == op_continuation));
      if (control_frame) {
        bad = bad || !fin || length > 125 || (opcode != op_close && opcode != op_ping && opcode != op_pong);
      } else {
        bad = bad || opcode > op_binary || (opcode == op_continuation) != in_message;
      }
      if (bad) return fail(close_protocol_error);
      // The bound holds at the header, on the fragments of one message summed.
      if (!control_frame && length > kMaxMessageBytes - (in_message ? message.size() : 0)) return fail(close_too_big);
      if (!fill(head + 4)) return;
      unsigned char mask[4];
      std::memcpy(mask, in.data() + in_begin + head, 4);
      in_begin += head + 4;
      std::string& into = control_frame ? control : message;
      if (control_frame) control.clear();
      if (!in_message && !control_frame) {
        message.clear();
        binary = opcode == op_binary;
        compressed = rsv1;
      }
      const std::size_t at = into.size();
      into.resize(at + static_cast<std::size_t>(length));
      if (!read_exact(into.data() + at, static_cast<std::size_t>(length))) return;
      unmask(into.data() + at, static_cast<std::size_t>(length), mask);
      heard.store(true, std::memory_order_relaxed);
      if (control_frame) {
        if (opcode == op_ping) {
          send(std::make_shared<const std::string>(control), op_pong);
        } else if (opcode == op_close) {
          return closed_by_peer(control);
        }
        continue;
      }
      if (!fin) {
        in_message = true;
        continue;
      }
      in_message = false;
      if (compressed) {
        bool too_big = false;
        if (!pmd->inflate(message, inflated, kMaxMessageBytes, too_big))
          return fail(too_big ? close_too_big : close_bad_payload);
        message.swap(inflated);
      }
      if (!binary && !text::is_valid_utf8(message)) return fail(close_bad_payload);
      if (stopped_serving.load(std::memory_order_relaxed)) continue;
      if (ipc_detail::parse_request_into(message, binary, request)) serve(request);
    }
  }

  // The peer's close: answered with its own code, unless ours already went.
  void closed_by_peer(const std::string& payload) {
    if (payload.size() == 1) return fail(close_protocol_error);
    if (payload.size() >= 2) {
      const int code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
      if (!valid_close_code(code)) return fail(close_protocol_error);
      if (!text::is_valid_utf8(payload.substr(2))) return fail(close_bad_payload);
    }
    {
      std::lock_guard lock(mu);
      close_with_locked(std::make_shared<const std::string>(payload.substr(0, 2)), true);
    }
    impl.leave_clients(*this);
    finish_closing();
  }

  // --- the connection's life -------------------------------------------------------------

  bool handshake(http::request<http::string_body>& req) {
    BlockingReadStream stream{socket};
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec || !websocket::is_upgrade(req)) return false;
    const std::string key(req[http::field::sec_websocket_key]);
    if (key.empty() || req[http::field::sec_websocket_version] != "13") {
      static constexpr std::string_view kRefusal =
          "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      socket_send(socket, kRefusal, {});
      return false;
    }
    const auto digest = platform::sha1(key + std::string(kWebSocketGuid));
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        base64(digest.data(), digest.size()) + "\r\n";
    // permessage-deflate when the page offers it, on the terms Beast's own server takes.
    websocket::detail::pmd_offer offer{}, agreed{};
    websocket::detail::pmd_read(offer, req.base());
    websocket::permessage_deflate ours;
    ours.server_enable = true;
    http::fields answer;
    websocket::detail::pmd_negotiate(answer, agreed, offer, ours);
    if (agreed.accept) {
      pmd = std::make_unique<MessageDeflate>();
      auto bits = [](int b) { return b >= 8 && b <= 15 ? b : 15; };
      pmd->out.reset(ours.compLevel, bits(agreed.server_max_window_bits), ours.memLevel, beast::zlib::Strategy::normal);
      pmd->in.reset(bits(agreed.client_max_window_bits));
      pmd->reset_out = agreed.server_no_context_takeover;
      pmd->reset_in = agreed.client_no_context_takeover;
      reply += "Sec-WebSocket-Extensions: " + std::string(answer[http::field::sec_websocket_extensions]) + "\r\n";
    }
    reply += "\r\n";
    if (!socket_send(socket, reply, {})) return false;
    // Frames the page sent right behind its request.
    const std::size_t extra = buffer.size();
    if (in.size() < extra) in.resize(extra);
    std::memcpy(in.data(), buffer.data().data(), extra);
    in_end = extra;
    return true;
  }

  void run() {
    try {
      http::request<http::string_body> req;
      if (handshake(req)) {
        accepted = true;
        writer = NamedThread("ipc-send", [this] { write_queued(); });
        const std::string target(req.target());
        if (const int refusal = impl.refusal(req)) {
          close(refusal, refusal == kCloseForbiddenOrigin ? "forbidden origin" : "unauthorized");
        } else {
          checked = true;
          asio::post(impl.ioc, [server = &impl, weak = weak_from_this()] {
            if (auto self = weak.lock()) server->end_pending(*self);
          });
          if (impl.join_clients(shared_from_this())) {
            logger().debug("ipc: клиент подключён (%d всего)", static_cast<long long>(impl.owner->client_count()));
            // Which page it is (its path; the query with the token stays out of the log).
            logger().debug("ipc: страница %r", target.substr(0, target.find('?')));
          }
        }
        // A refused or closing connection reads on until its closing handshake has ended.
        read_frames();
      }
    } catch (const std::exception&) {
      // Only memory can run out here: the connection ends as a lost one does.
    }
    end();
  }

  void end() {
    {
      std::lock_guard lock(mu);
      dead = true;
      stopped_serving = true;
      outq.clear();
      queued_bytes = 0;
      wake.notify_all();
    }
    impl.leave_clients(*this);
    interrupt();
    // The writer may be inside a handler of a request without a lane: it finishes first.
    if (writer.joinable()) writer.join();
    {
      std::lock_guard lock(socket_mu);
      socket_close(socket);
      socket = kNoSocket;
    }
    asio::post(impl.ioc, [server = &impl, raw = this] { server->reap(raw); });
    std::lock_guard lock(impl.live_mu);
    --impl.live;
    impl.live_cv.notify_all();
  }
};

void IpcServer::Impl::cut_after(const std::weak_ptr<Conn>& c, std::chrono::steady_clock::duration after) {
  asio::post(ioc, [this, c, after] {
    auto timer = std::make_shared<asio::steady_timer>(ioc, after);
    timer->async_wait([timer, c](beast::error_code ec) {
      if (auto self = c.lock(); self && !ec) self->interrupt();
    });
  });
}

int IpcServer::Impl::refusal(const http::request<http::string_body>& req) {
  std::optional<std::string> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
  if (!ipc_detail::origin_allowed(origin, owner->allowed_hosts_)) {
    logger().warning("ipc: отклонён хендшейк с недоверенного Origin: %r", origin.value_or(""));
    return kCloseForbiddenOrigin;
  }
  const bool authorized =
      !owner->token_.empty() &&
      ipc_detail::constant_time_equal(ipc_detail::query_param(std::string(req.target()), "token"), owner->token_);
  if (authorized) return 0;
  if (owner->token_.empty() && !owner->warned_no_token_.exchange(true))
    logger().warning("ipc: токен доступа не задан — все подключения отклоняются");
  return kCloseUnauthorized;
}

bool IpcServer::Impl::join_clients(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(clients_mu);
  {
    // The greeting goes first: the cached state, then ready; pushes sent from here on follow it.
    std::lock_guard own(c->mu);
    if (c->dead || c->closing) return false;
    if (auto last = owner->last_state()) c->enqueue_locked(frame_of(*last), op_text);
    static const auto ready = std::make_shared<const std::string>(R"({"type": "ready"})");
    c->enqueue_locked(ready, op_text);
    c->in_clients = true;
  }
  clients.insert(c);
  owner->client_count_ = clients.size();
  return true;
}

void IpcServer::Impl::leave_clients(Conn& c) {
  std::lock_guard lock(clients_mu);
  {
    std::lock_guard own(c.mu);
    if (!c.in_clients) return;
    c.in_clients = false;
  }
  clients.erase(c.shared_from_this());
  owner->client_count_ = clients.size();
}

// Queued on every page before the call returns, so that it comes before the reply to any
// request read after it; written by the pusher, so that the sender waits for no page.
void IpcServer::Impl::dispatch_later(const Json& message) {
  auto targets = std::make_shared<std::vector<std::shared_ptr<Conn>>>();
  {
    std::lock_guard lock(clients_mu);
    if (clients.empty()) return;
    targets->assign(clients.begin(), clients.end());
  }
  auto frame = frame_of(message);
  for (auto& c : *targets) c->enqueue(frame);
  pusher->post([targets] {
    for (auto& c : *targets) c->flush();
  });
}

void IpcServer::Impl::dispatch(const Json& message) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lock(clients_mu);
    if (clients.empty()) return;
    targets.assign(clients.begin(), clients.end());
  }
  auto frame = frame_of(message);
  for (auto& c : targets) c->send(frame);
}

// No accept error ends the loop: out of descriptors, a connection reset before it was taken
// and the like pass once the cause is gone.
// Connections are taken by a thread blocked in accept, not by the loop: a socket the loop
// accepted would stay tied to it (Windows' completion port), and the pages' threads use theirs
// in blocking mode. No accept error ends it: out of descriptors, a connection reset before it
// was taken and the like pass once the cause is gone.
void IpcServer::Impl::accept_run() {
  bool failing = false;
  const NativeSocket listener = acceptor->native_handle();
  while (!accept_stop) {
    int error = 0;
    bool would_block = false;
    const NativeSocket s = socket_accept(listener, error, would_block);
    if (accept_stop) {
      if (s != kNoSocket) socket_close(s);
      break;
    }
    if (s == kNoSocket) {
      if (!failing)
        logger().warning("ipc: не удалось принять подключение: %s — сервер продолжает",
                         beast::error_code(error, asio::error::get_system_category()).message());
      failing = true;
      std::unique_lock lock(accept_mu);
      accept_cv.wait_for(lock, kAcceptRetry, [&] { return accept_stop.load(); });
      continue;
    }
    failing = false;
    asio::post(ioc, [this, s] {
      if (stopping) return socket_close(s);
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
  beast::error_code ec;
  const auto at = acceptor->local_endpoint(ec);
  asio::io_context own;
  tcp::socket wake(own);
  if (!ec) wake.connect(at, ec);
  if (ec) {
#if defined(_WIN32)
    ::shutdown(acceptor->native_handle(), SD_BOTH);
#else
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
#endif
  }
  accepting.join();
}

void IpcServer::Impl::admit(NativeSocket native) {
  if (pending.size() >= kMaxPendingConnections) {
    Conn* oldest = pending.front();
    end_pending(*oldest);
    oldest->interrupt();
  }
  auto c = std::make_shared<Conn>(*this, native);
  conns.insert(c);
  c->pending_at = pending.insert(pending.end(), c.get());
  c->pending = true;
  auto deadline = std::make_shared<asio::steady_timer>(ioc, kHandshakeTimeout);
  deadline->async_wait([deadline, weak = std::weak_ptr<Conn>(c)](beast::error_code e) {
    if (auto self = weak.lock(); self && !e && !self->checked) self->interrupt();
  });
  {
    std::lock_guard lock(live_mu);
    ++live;
  }
  try {
    c->start();
  } catch (const std::exception& e) {
    // No thread to be had: this connection is dropped, the server goes on accepting.
    logger().warning("ipc: не удалось запустить поток подключения: %s — сервер продолжает", std::string(e.what()));
    end_pending(*c);
    conns.erase(c);
    std::lock_guard lock(live_mu);
    --live;
  }
}

void IpcServer::Impl::end_pending(Conn& c) {
  if (!c.pending) return;
  c.pending = false;
  pending.erase(c.pending_at);
}

void IpcServer::Impl::reap(Conn* c) {
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() != c) continue;
    end_pending(*c);
    if (c->reader.joinable()) c->reader.join();
    conns.erase(it);
    return;
  }
}

// Every half idle time-out: a page heard from is fine, a silent one is pinged, and one still
// silent at the next tick is cut.
void IpcServer::Impl::keep_alive() {
  keepalive.expires_after(kIdleTimeout / 2);
  keepalive.async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    std::vector<std::shared_ptr<Conn>> targets;
    {
      std::lock_guard lock(clients_mu);
      targets.assign(clients.begin(), clients.end());
    }
    static const auto empty = std::make_shared<const std::string>();
    for (auto& c : targets) {
      if (c->heard.exchange(false)) {
        c->pinged = false;
      } else if (!c->pinged) {
        c->pinged = true;
        c->send(empty, op_ping);
      } else {
        c->interrupt();
      }
    }
    keep_alive();
  });
}

void IpcServer::Impl::shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  stop_accepting();
  if (acceptor) acceptor->close(ignored);
  keepalive.cancel();
  for (auto& c : conns) {
    bool closable;
    {
      std::lock_guard lock(c->mu);
      closable = c->accepted && !c->closing && !c->dead;
    }
    if (closable) {
      c->close(close_going_away, "");
      cut_after(c, kStopWait);
    } else {
      c->interrupt();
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
  for (auto& c : conns) c->interrupt();
  for (auto& c : conns)
    if (c->reader.joinable()) c->reader.join();
  conns.clear();
  pending.clear();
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
