// asr_pcre.cpp: PCRE2 compiled once with UTF and UCP, so \s, \w and case folding follow
// Unicode; JIT when the library offers it, since the filters run on every dictation.
#include "core/asr_pcre.hpp"

#include <stdexcept>

namespace core::detail {

namespace {

// Wraps PCRE2 for searching and replacing by byte offset. The Pattern constructor compiles the
// expression, find runs one match with a MatchData of its own that is freed on every return path,
// find_all calls find repeatedly from a moving position, and replace_all stitches the text between
// those matches together. Nothing in the compiled pattern changes after construction, so matches
// share no scratch state.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

Pattern::Pattern(std::string_view pattern, uint32_t extra_options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | extra_options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  code_.reset(code);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort: the interpreter is the fallback
}

std::optional<std::pair<std::size_t, std::size_t>> Pattern::find(std::string_view subject,
                                                                 std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData md(code_.get());
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, 0, md.data, nullptr);
  // Negative codes cover errors as well as "no match": a subject that is not valid UTF-8 also ends
  // here, so replace_all returns it unchanged.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  return std::make_pair(static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1]));
}

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view subject) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  // The end position is tried too, because an empty match can sit there. For "a*" on "ab" the
  // results are [0,1), [1,1) and [2,2).
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    out.push_back(*m);
    // Without a forced step the same empty match would repeat forever, and in UTF mode a start
    // offset inside a character is an error.
    if (m->second == m->first) {
      // An empty match: step over one whole UTF-8 character.
      pos = m->second + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = m->second;
    }
  }
  return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for (auto [b, e] : find_all(subject)) {
    out.append(subject.substr(last, b - last));
    out.append(replacement);
    last = e;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace core::detail
