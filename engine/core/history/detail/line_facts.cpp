// detail/line_facts.cpp: a scanner for the common form of a line; whatever it does not know is
// handed to the full reader, which is the judge of what a line holds.
#include "core/history/detail/line_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/json.hpp"
#include "base/json_number.hpp"
#include "base/text.hpp"
#include "core/history/detail/lines.hpp"
#include "core/history/entry_schema.hpp"

namespace core::history_detail {

namespace {

using stats::FactField;
using Kind = FactField::Kind;

// CPython's str.isspace among ASCII characters, as parse_line strips.
bool _ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

bool _hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Members the statistics read; Texts index own_ for the fields that may be texts.
enum class Slot { None, Raw, Cleaned, Mode, Status, Ts, Speech, Latency };

Slot _slot(std::string_view key) {
  // One comparison per key: the names the statistics read differ in length.
  const auto is = [key](EntryKey k) { return key == key_of(k); };
  switch (key.size()) {
    case key_of(EntryKey::Ts).size():
      return is(EntryKey::Ts) ? Slot::Ts : Slot::None;
    case key_of(EntryKey::Mode).size():
      return is(EntryKey::Mode) ? Slot::Mode : Slot::None;
    case key_of(EntryKey::Status).size():
      return is(EntryKey::Status) ? Slot::Status : Slot::None;
    case key_of(EntryKey::RawText).size():
      return is(EntryKey::RawText) ? Slot::Raw : Slot::None;
    case key_of(EntryKey::SpeechMs).size():
      return is(EntryKey::SpeechMs) ? Slot::Speech : Slot::None;
    case key_of(EntryKey::LatencyMs).size():
      return is(EntryKey::LatencyMs) ? Slot::Latency : Slot::None;
    case key_of(EntryKey::CleanedText).size():
      return is(EntryKey::CleanedText) ? Slot::Cleaned : Slot::None;
    default:
      return Slot::None;
  }
}

using Bytes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Bytes);

Bytes _load(const char* p) {
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Mask>
bool _any(Mask m) {
  std::uint64_t halves[2];
  static_assert(sizeof m == sizeof halves);
  std::memcpy(halves, &m, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

/// The JSON reader's grammar over one line, for the simple form only: every method returns
/// false where the line leaves that form (the full reader then decides).
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool at(char c) const { return i < s.size() && s[i] == c; }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;  // the line holds no line breaks
  }

  /// A string at s[i] == '"'; `body` is what lies between the quotes, `escaped` whether it
  /// holds escapes (all of them checked).
  bool string(std::string_view& body, bool& escaped) {
    const std::size_t start = ++i;
    escaped = false;
    for (;;) {
      // Runs of ordinary bytes first, sixteen at a time: the common case is a long text without
      // escapes. A block with a quote, a backslash, a control byte or UTF-8 of more than two
      // bytes is walked byte by byte. The texts are the only place of non-ASCII bytes in a
      // line the scanner accepts, so this is also the line's UTF-8 check.
      while (i + kLanes <= s.size()) {
        // Only ASCII and two-byte sequences: each continuation byte follows a lead byte (the
        // byte before the block is never an unfinished lead), no longer or overlong leads.
        // One test for all of it, as blocks of Russian text pass.
        const Bytes v = _load(s.data() + i);
        const Bytes after_lead = (_load(s.data() + i - 1) & 0xE0) == 0xC0;  // i > 0 inside a text
        if (_any((v == '"') | (v == '\\') | (v < 0x20) | (v >= 0xE0) | ((v & 0xFE) == 0xC0) |
                 (((v & 0xC0) == 0x80) ^ after_lead)))
          break;
        // A lead in the last lane starts the next block.
        i += (static_cast<unsigned char>(s[i + kLanes - 1]) & 0xE0) == 0xC0 ? kLanes - 1 : kLanes;
      }
      const std::size_t stop = std::min(s.size(), i + kLanes);  // then back to blocks
      bool special = false;
      while (i < stop) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) {
          special = true;
          break;
        }
        if (c < 0x80) {
          ++i;
          continue;
        }
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return false;
        i += len;
      }
      if (i >= s.size()) return false;
      if (!special) continue;
      const char c = s[i];
      if (c == '"') {
        body = s.substr(start, i - start);
        ++i;
        return true;
      }
      if (c != '\\') return false;  // a control character
      escaped = true;
      if (i + 1 >= s.size()) return false;
      const char e = s[i + 1];
      if (e == 'u') {
        if (i + 6 > s.size() || !_hex(s[i + 2]) || !_hex(s[i + 3]) || !_hex(s[i + 4]) || !_hex(s[i + 5])) return false;
        i += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        i += 2;
      } else {
        return false;
      }
    }
  }

  /// A number as the reader reads it (no NaN or Infinity).
  bool number(double& out) {
    const std::size_t start = i;
    bool is_float = false;
    const std::size_t end = json_number_end(s, i, is_float);
    if (end == std::string_view::npos) return false;
    i = end;
    const char* b = s.data() + start;
    const char* e = s.data() + i;
    if (!is_float) {
      std::int64_t v = 0;
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
        out = static_cast<double>(v);
        return true;
      }
      return false;  // beyond 64 bits: rare, the reader decides
    }
    const auto v = parse_double(std::string_view(b, static_cast<std::size_t>(e - b)));
    if (!v) return false;
    out = *v;
    return true;
  }

  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  /// A key and its colon.
  bool key(std::string_view& name) {
    if (!at('"')) return false;
    bool escaped = false;
    if (!string(name, escaped) || escaped) return false;  // escaped keys: compared by the reader
    ws();
    if (!at(':')) return false;
    ++i;
    ws();
    return true;
  }

  /// After a member: true with `done` at the closing brace, true before the next key.
  bool next(bool& done) {
    ws();
    if (at('}')) {
      ++i;
      done = true;
      return true;
    }
    if (!at(',')) return false;
    ++i;
    ws();
    done = false;
    return at('"');
  }
};

/// A scalar value: a text, a number, null, or true/false (`other`).
struct Scalar {
  Kind kind = Kind::Missing;
  std::string_view body;
  bool escaped = false;
  double number = 0.0;
};

bool _scalar(Scanner& sc, Scalar& v) {
  if (sc.at('"')) {
    v.kind = Kind::Text;
    return sc.string(v.body, v.escaped);
  }
  if (sc.literal("null")) {
    v.kind = Kind::Null;
    return true;
  }
  if (sc.literal("true") || sc.literal("false")) {
    v.kind = Kind::Other;
    return true;
  }
  v.kind = Kind::Number;
  return sc.number(v.number);
}

}  // namespace

bool LineFacts::scan(std::string_view line, stats::FactFields& out) {
  out = stats::FactFields{};
  Scanner sc{line};
  if (!sc.at('{')) return false;
  ++sc.i;
  sc.ws();
  bool done = sc.at('}');
  if (done) ++sc.i;
  while (!done) {
    std::string_view name;
    if (!sc.key(name)) return false;
    const Slot slot = _slot(name);
    if (sc.at('{')) {
      // Only a map of scalars; the latency map's total and asr are read.
      ++sc.i;
      sc.ws();
      FactField total, asr;
      bool inner_done = sc.at('}'), empty = inner_done;
      if (inner_done) ++sc.i;
      while (!inner_done) {
        std::string_view inner;
        if (!sc.key(inner)) return false;
        Scalar v;
        if (!_scalar(sc, v)) return false;
        const bool total_key = inner == key_of(LatencyKey::Total);
        if (slot == Slot::Latency && (total_key || inner == key_of(LatencyKey::Asr))) {
          if (v.kind != Kind::Number && v.kind != Kind::Null) return false;  // read as float(): the reader's case
          FactField& f = total_key ? total : asr;
          f = FactField{};
          f.kind = v.kind;
          f.number = v.number;
        }
        if (!sc.next(inner_done)) return false;
      }
      if (slot == Slot::Latency) {
        out.latency = !empty;
        out.total = total;
        out.asr = asr;
      } else if (slot != Slot::None) {
        return false;  // a map where a text or a number belongs
      }
    } else {
      Scalar v;
      if (!_scalar(sc, v)) return false;
      if (slot == Slot::Latency) {
        out.latency = false;  // not a map: no latencies
      } else if (slot != Slot::None) {
        FactField f;
        f.kind = v.kind;
        if (v.kind == Kind::Other) return false;  // true/false: str() and float() of a bool
        if (slot == Slot::Speech) {
          if (v.kind == Kind::Text) return false;
          f.number = v.number;
          out.speech = f;
        } else {
          if (v.kind == Kind::Number) return false;  // str() of a number
          if (v.kind == Kind::Text) {
            f.text = v.body;
            if (v.escaped) {
              std::string& own = own_[static_cast<int>(slot) - static_cast<int>(Slot::Raw)];
              try {
                own = loads(std::string_view(v.body.data() - 1, v.body.size() + 2)).get<std::string>();
              } catch (const JsonError&) {
                return false;
              }
              f.text = own;
            }
          }
          switch (slot) {
            case Slot::Raw: out.raw = f; break;
            case Slot::Cleaned: out.cleaned = f; break;
            case Slot::Mode: out.mode = f; break;
            case Slot::Status: out.status = f; break;
            case Slot::Ts: out.ts = f; break;
            default: break;
          }
        }
      }
    }
    if (!sc.next(done)) return false;
  }
  sc.ws();
  return sc.i == line.size();
}

std::optional<stats::EntryFacts> LineFacts::operator()(std::string_view line, bool& bad) {
  bad = line.size() > kMaxLineBytes;  // as parse_line refuses it
  if (bad) return std::nullopt;
  while (!line.empty() && _ascii_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && _ascii_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const bool plain_ends = static_cast<unsigned char>(line.front()) < 0x80 && static_cast<unsigned char>(line.back()) < 0x80;
  if (plain_ends) {
    stats::FactFields fields;
    if (scan(line, fields)) return stats::facts_of(fields);  // which checked the UTF-8 too
  }
  auto entry = parse_line(line, bad);
  if (!entry) return std::nullopt;
  return stats::facts_of(*entry);
}

}  // namespace core::history_detail
