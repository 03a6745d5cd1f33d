// regex.cpp: PCRE2 with JIT where available. Subjects with invalid UTF-8 are accepted
// (PCRE2_MATCH_INVALID_UTF: invalid bytes simply never match), so user text never makes a
// pattern fail.
#include "base/regex.hpp"

#include <pcre2.h>

#include "base/text.hpp"

namespace core {

namespace {

// The word class as Unicode properties: CPython's \w is exactly letters, numbers and "_"
// (str.isalnum), and the kernel's explicit list is too long to repeat in a pattern (PCRE2
// caps compiled patterns at 64 KiB). A test checks this form against the kernel's table
// for every code point, so a Unicode-version drift between the two shows up at once.
constexpr std::string_view kWordBody = "\\p{L}\\p{N}_";

std::string word_class() { return "[" + std::string(kWordBody) + "]"; }
std::string not_word_class() { return "[^" + std::string(kWordBody) + "]"; }

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf));
}

std::string word_boundary(bool negated) {
  const std::string w = word_class();
  if (negated) return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

struct MatchData {
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (md == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* md;
};

// Length of the UTF-8 sequence that starts at s[i] (1 for a stray byte).
std::size_t step_char(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && j - i < 4) ++j;
  return j - i;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }

  // One match attempt; false for no match.
  bool match(std::string_view subject, std::size_t from, uint32_t options, MatchData& data, RegexMatch& out) const {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options,
                               data.md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) throw RegexError("regex: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    out.subject_ = subject;
    out.spans_.assign(groups + 1, {RegexMatch::kUnset, RegexMatch::kUnset});
    for (uint32_t g = 0; g <= groups && static_cast<int>(g) < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      out.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
    }
    return true;
  }

  // Calls f for every non-overlapping match; empty matches follow re's rules.
  template <class F>
  void each(std::string_view subject, F&& f) const {
    MatchData data(code);
    std::size_t pos = 0;
    bool last_empty = false;
    while (pos <= subject.size()) {
      RegexMatch m;
      uint32_t options = last_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
      if (!match(subject, pos, options, data, m)) {
        if (!last_empty) return;
        // No non-empty match here after an empty one: move on by one character.
        last_empty = false;
        if (pos >= subject.size()) return;
        pos += step_char(subject, pos);
        continue;
      }
      f(m);
      last_empty = m.end() == m.start();
      pos = m.end();
    }
  }
};

namespace {

// One character class "[...]" starting at pattern[i]; appends its PCRE2 form to `out` and
// returns the index of its closing "]" (pattern.size() when it has none, which PCRE2 then
// reports). \s and \w become the kernel's class bodies. \S and \W are complements, which
// a PCRE2 class cannot hold as members: a class with them becomes an alternation (a member
// or outside a complemented set), a negated one a single character that is in none of the
// members and inside every complemented set.
std::size_t translate_class(std::string_view pattern, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  const bool negated = j < pattern.size() && pattern[j] == '^';
  if (negated) ++j;
  std::string body;
  std::vector<std::string_view> complements;  // bodies of the sets whose complements are members
  for (bool first = true; j < pattern.size(); ++j, first = false) {
    const char c = pattern[j];
    if (c == ']' && !first) break;  // a "]" right after "[" or "[^" is a literal member
    if (c != '\\' || j + 1 >= pattern.size()) {
      body += c;
      continue;
    }
    const char e = pattern[++j];
    if (e == 's') body += text::kSpaceClassBody;
    else if (e == 'w') body += kWordBody;
    else if (e == 'S') complements.push_back(text::kSpaceClassBody);
    else if (e == 'W') complements.push_back(kWordBody);
    else (body += '\\') += e;
  }
  if (j >= pattern.size()) {
    out += negated ? "[^" : "[";
    out += body;
    return pattern.size();
  }
  if (complements.empty()) {
    out += negated ? "[^" : "[";
    out += body;
    out += ']';
    return j;
  }
  // Out of its own class a leading "^" would negate the members.
  const std::string members = "[" + std::string(!body.empty() && body[0] == '^' ? "\\" : "") + body + "]";
  out += "(?:";
  if (negated) {
    if (!body.empty()) out += "(?!" + members + ")";
    for (std::size_t k = 1; k < complements.size(); ++k) out += "(?=[" + std::string(complements[k]) + "])";
    out += "[" + std::string(complements[0]) + "]";
  } else {
    if (!body.empty()) out += members + "|";
    for (std::size_t k = 0; k < complements.size(); ++k) {
      if (k) out += '|';
      out += "[^" + std::string(complements[k]) + "]";
    }
  }
  out += ')';
  return j;
}

}  // namespace

std::string Regex::translate(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[') {
      i = translate_class(pattern, i, out);
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      switch (e) {
        case 's': out += text::space_class(); break;
        case 'S': out += text::not_space_class(); break;
        case 'w': out += word_class(); break;
        case 'W': out += not_word_class(); break;
        case 'b': out += word_boundary(false); break;
        case 'B': out += word_boundary(true); break;
        default: (out += '\\') += e;
      }
      continue;
    }
    out += c;
  }
  return out;
}

std::string Regex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  const std::string translated = translate(pattern);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &err,
                              &err_offset, nullptr);
  if (impl_->code == nullptr) {
    throw RegexError("regex: " + pcre2_message(err) + " at " + std::to_string(err_offset) + " in " +
                     std::string(pattern));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is missing
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::search(std::string_view subject, RegexMatch& m, std::size_t from) const {
  if (from > subject.size()) return false;
  MatchData data(impl_->code);
  return impl_->match(subject, from, 0, data, m);
}

bool Regex::contains(std::string_view subject) const {
  RegexMatch m;
  return search(subject, m);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  impl_->each(subject, [&](const RegexMatch& m) { out.push_back(m); });
  return out;
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl) const {
  std::string out;
  std::size_t copied = 0;
  impl_->each(subject, [&](const RegexMatch& m) {
    out.append(subject.substr(copied, m.start() - copied));
    out += repl(m);
    copied = m.end();
  });
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::sub(std::string_view subject, std::string_view repl_template) const {
  // Parse the template once: literal pieces and group references.
  struct Piece { std::string literal; int group = -1; };
  std::vector<Piece> pieces;
  std::string lit;
  for (std::size_t i = 0; i < repl_template.size(); ++i) {
    const char c = repl_template[i];
    if (c == '\\' && i + 1 < repl_template.size()) {
      const char e = repl_template[i + 1];
      int group = -1;
      std::size_t consumed = 0;
      if (e >= '1' && e <= '9') {
        group = e - '0';
        consumed = 1;
      } else if (e == 'g' && i + 2 < repl_template.size() && repl_template[i + 2] == '<') {
        const std::size_t close = repl_template.find('>', i + 3);
        if (close != std::string_view::npos) {
          group = std::stoi(std::string(repl_template.substr(i + 3, close - i - 3)));
          consumed = close - i;
        }
      } else if (e == '\\') {
        lit += '\\';
        ++i;
        continue;
      }
      if (group >= 0) {
        pieces.push_back({lit, -1});
        lit.clear();
        pieces.push_back({"", group});
        i += consumed;
        continue;
      }
    }
    lit += c;
  }
  pieces.push_back({lit, -1});
  return sub(subject, [&](const RegexMatch& m) {
    std::string r;
    for (const auto& p : pieces) {
      if (p.group < 0) r += p.literal;
      else if (m.matched(static_cast<std::size_t>(p.group))) r += m.group(static_cast<std::size_t>(p.group));
    }
    return r;
  });
}

}  // namespace core
