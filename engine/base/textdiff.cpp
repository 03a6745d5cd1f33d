// textdiff.cpp: tokens and word runs are found by walking code points with the text
// kernel's classes, which are exactly the \s and \w sets the comparisons are defined on.
#include "base/textdiff.hpp"

#include <unordered_set>

#include "base/seqmatch.hpp"
#include "base/text.hpp"

namespace core {

namespace {

constexpr std::size_t kStemLen = 5;  // a fixed prefix absorbs Russian inflection

// Dropping empty text and extending the last segment when its op matches keeps two promises to
// callers: no segment is empty, and neighbours never share an op.
void push_segment(std::vector<DiffSegment>& out, const char* op, std::string text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().op == op) {
    out.back().text += text;
    return;
  }
  out.push_back({op, std::move(text)});
}

// The range is half-open, and tokens carry their own white space, so plain concatenation restores
// the stretch without a separator.
std::string join_range(const std::vector<std::string>& tokens, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += tokens[i];
  return s;
}

}  // namespace

namespace detail {

std::vector<std::string> diff_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  const std::u32string cps = text::decode_utf8_replace(text);
  std::size_t i = 0;
  while (i < cps.size()) {
    const bool space = text::is_space(cps[i]);
    // Starting one past i makes every run hold at least one code point, so the outer loop always
    // advances.
    std::size_t j = i + 1;
    while (j < cps.size() && text::is_space(cps[j]) == space) ++j;
    tokens.push_back(text::encode_utf8(std::u32string_view(cps).substr(i, j - i)));
    i = j;
  }
  return tokens;
}

}  // namespace detail

// For "a b" against "a c" the tokens are "a", " ", "b" and "a", " ", "c", giving eq "a ", del "b",
// ins "c".
std::vector<DiffSegment> inline_diff(std::string_view before, std::string_view after) {
  const auto a = detail::diff_tokens(before), b = detail::diff_tokens(after);
  const seqmatch::SequenceMatcher<std::string> sm(a, b, seqmatch::Options{false});
  std::vector<DiffSegment> out;
  for (const auto& op : sm.get_opcodes()) {
    switch (op.tag) {
      case seqmatch::Tag::equal: push_segment(out, "eq", join_range(a, op.i1, op.i2)); break;
      case seqmatch::Tag::del: push_segment(out, "del", join_range(a, op.i1, op.i2)); break;
      case seqmatch::Tag::insert: push_segment(out, "ins", join_range(b, op.j1, op.j2)); break;
      case seqmatch::Tag::replace:
        push_segment(out, "del", join_range(a, op.i1, op.i2));
        push_segment(out, "ins", join_range(b, op.j1, op.j2));
        break;
    }
  }
  return out;
}

// Compares raw bytes, so texts differing only in which invalid bytes they hold count as changed,
// though inline_diff decodes both to U+FFFD.
bool changed(std::string_view before, std::string_view after) { return before != after; }

std::vector<std::string> content_stems(std::string_view text, std::size_t min_len) {
  std::vector<std::string> stems;
  // Lower-casing comes first, since a case mapping may change the number of code points that
  // min_len and the cut count.
  const std::u32string cps = text::decode_utf8_replace(text::lower(text));
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!text::is_word_char(cps[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < cps.size() && text::is_word_char(cps[j])) ++j;
    // The whole run is measured before the cut: with min_len 3, "of" is dropped, "cat" stays whole
    // and "running" gives "runni".
    if (j - i >= min_len) {
      stems.push_back(text::encode_utf8(std::u32string_view(cps).substr(i, std::min(kStemLen, j - i))));
    }
    i = j;
  }
  return stems;
}

double retained_ratio(std::string_view src, std::string_view out) {
  const auto s = content_stems(src);
  // Without stems the division below would be 0/0.
  if (s.empty()) return 1.0;
  const auto o = content_stems(out);
  const std::unordered_set<std::string> present(o.begin(), o.end());
  std::size_t kept = 0;
  // A set's count is 0 or 1, so repeats in out add nothing: src "alpha beta beta gamma" with out
  // "beta" keeps 2 of 4, 0.5.
  for (const auto& stem : s) kept += present.count(stem);
  return static_cast<double>(kept) / static_cast<double>(s.size());
}

// Mirrors retained_ratio with the roles swapped: src "alpha beta" and out "beta delta delta" give
// 2/3.
double novelty_ratio(std::string_view src, std::string_view out) {
  const auto o = content_stems(out);
  if (o.empty()) return 0.0;
  const auto s = content_stems(src);
  const std::unordered_set<std::string> known(s.begin(), s.end());
  std::size_t fresh = 0;
  for (const auto& stem : o) fresh += known.count(stem) == 0 ? 1 : 0;
  return static_cast<double>(fresh) / static_cast<double>(o.size());
}

}  // namespace core
