/*
 * Carries a page's request from raw frame to reply text, and holds the checks on the connecting
 * page's origin and query. A frame is decoded to UTF-8 if binary, parsed into a JSON object,
 * reduced to a "type:name" key and looked up in the handler map; the handler's result is then
 * written into a result envelope. A frame that cannot be parsed gets no reply, whereas an unknown
 * key or a failing handler gets an error reply. Nothing here keeps state between calls.
 */
#include "core/bridge/ipc.hpp"

#include <cctype>

#include "base/json_plain.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/crypto.hpp"

namespace core {

namespace {

log::Logger& logger() { return log::get("orvel.ipc"); }

// Returns -1 for a non-hex character, which form_decode uses to tell a real escape from a stray
// percent sign.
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
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or malformed escape such as "%4"
      // or "%zz" falls to the last branch and stays as written.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace ipc_detail {

// Names are stored in lower case and IPv6 addresses without brackets, because origin_allowed looks
// hosts up in that form.
std::set<std::string> origin_hosts(const std::set<std::string>& extra) {
  std::set<std::string> hosts{"127.0.0.1", "::1", "localhost"};
  for (const auto& h : extra) hosts.insert(text::ascii_lower(h));
  return hosts;
}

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
      scheme = text::ascii_lower(cand);
      rest = o.substr(colon + 1);
    }
  }
  std::string_view netloc;
  // Without "//" the netloc stays empty, so "null" or "localhost:3000" yields no host; in the
  // latter "localhost" is taken for the scheme.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    netloc = rest.substr(0, rest.find_first_of("/?#"));
  }
  bool has_open = netloc.find('[') != std::string_view::npos;
  bool has_close = netloc.find(']') != std::string_view::npos;
  if (has_open != has_close) return false;
  // Unlike the host lookup below, this comparison includes the port and any user part.
  const std::string scheme_host = scheme + "://" + text::ascii_lower(netloc);
  for (std::string_view shell : kShellOrigins)
    if (scheme_host == shell) return true;
  std::string_view hostport = netloc;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    // Still needed after the balance test, which covered the whole netloc: the closing bracket may
    // have stood before the "@".
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, hostport.find(':'));
  }
  if (host.empty()) return false;
  return allowed_hosts.count(text::ascii_lower(host)) > 0;
}

// Returns the first non-empty value of the name, decoded, or an empty string. Blank values are
// passed over, so "?a=&a=5" gives "5" for "a". Names are decoded before they are compared.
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
  // Reading past the end gives 0xFF, so the zero tests cannot match on bytes that are not there.
  auto b = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0xFFu; };
  enum class Enc { utf8, utf16le, utf16be, utf32le, utf32be } enc = Enc::utf8;
  std::size_t skip = 0;
  // The same detection a JSON reader applies to bytes: BOMs first, then the zero pattern.
  if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    skip = 3;
  } else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0 && bytes.size() >= 4) {
    // Tested before UTF-16LE, whose mark is the first two bytes of this one.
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
    // With no mark, the zeros around an ASCII first character tell the encoding: "{" is 7B 00 in
    // UTF-16LE, 00 7B in UTF-16BE and 7B 00 00 00 in UTF-32LE, which is why the four-byte patterns
    // come first.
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
      // Surrogates and values above the Unicode range have no UTF-8 form, so the whole frame is
      // refused.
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
        // A high and a low surrogate give ten bits each: D83D DE00 becomes 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        cps += 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        // Skips the low surrogate; the loop's own step passes the high one.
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

// A missing or null part becomes "None", so {"type": "get"} has the key "get:None". Handlers must
// be registered under keys of this same form.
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

bool parse_request_into(std::string_view text, bool binary, Json& into) {
  std::optional<std::string> decoded;
  if (binary) {
    decoded = binary_frame_text(text);
    if (!decoded) return false;
    // The view now points into decoded, which is declared outside this block so that it outlives
    // both readers below.
    text = *decoded;
  }
  // Quick path for plain objects; whatever it declines goes to the full reader, which decides
  // whether the text is valid.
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
  // A missing handler travels on as a null pointer, and append_reply turns it into the error
  // reply.
  return reply_to(it == handlers.end() ? nullptr : &it->second, req, key);
}

std::string reply_to(const RequestHandler* handler, const Json& req, const std::string& key) {
  std::string out;
  out.reserve(128);
  append_reply(handler, req, key, out);
  return out;
}

// Appends to out without clearing it, so a caller may have text in front. Wherever write_plain
// declines a value, dumps writes it instead; this relies on write_plain adding nothing when it
// returns false.
void append_reply(const RequestHandler* handler, const Json& req, const std::string& key, std::string& out) {
  // The envelope is written as text around the handler's data: the same bytes as dumping
  // {"type": "result", "id": …, "ok": …, "data" | "error": …}, without building that object
  // for every reply.
  constexpr std::string_view kHead = R"({"type": "result", "id": )";
  out += kHead;
  // The id is echoed as sent, whatever its JSON type, so the page can match the reply to its
  // request.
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
      // Success without data leaves the "data" member out instead of sending null.
      if (!answer.data) return finish(R"(, "ok": true)", nullptr);
      return finish(R"(, "ok": true, "data": )", &*answer.data);
    }
    // A returned error wins over any data and joins a thrown exception on the path below, where
    // both are logged and answered alike.
    error = std::move(answer.error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  logger().error("ipc: обработчик %s упал: %s", key, *error);
  const Json text(*error);
  return finish(R"(, "ok": false, "error": )", &text);
}

}  // namespace ipc_detail

}  // namespace core
