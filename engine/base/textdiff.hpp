// textdiff.hpp: the token-level difference of two texts and the content-stem ratios that
// judge a language-model rewrite.
//
// Tokens are maximal runs of white space or of non-white space, so the tokens of a text
// joined give the text back. inline_diff aligns token lists with the difflib-compatible
// matcher (no junk, no popularity heuristic). A content stem is the first 5 code points of
// a lower-cased run of at least `min_len` word characters. Pure functions, no state; safe
// from any thread; no text input makes them fail (invalid UTF-8 bytes count as U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct DiffSegment {
  std::string op;    // "eq", "del" or "ins"
  std::string text;  // never empty
  bool operator==(const DiffSegment&) const = default;
};

/// Segments whose "eq"+"del" texts give `before` and "eq"+"ins" texts give `after`;
/// neighbours never share an op; in a replaced stretch "del" comes before "ins".
std::vector<DiffSegment> inline_diff(std::string_view before, std::string_view after);

/// True when the texts differ as strings.
bool changed(std::string_view before, std::string_view after);

/// Stems of the content words in text order, repeats kept.
std::vector<std::string> content_stems(std::string_view text, std::size_t min_len = 3);

/// Share of src's stems (repeats counted) that occur in out; 1.0 when src has none.
double retained_ratio(std::string_view src, std::string_view out);

/// Share of out's stems (repeats counted) that do not occur in src; 0.0 when out has none.
double novelty_ratio(std::string_view src, std::string_view out);

namespace detail {
/// The token list of a text (runs of white space and runs of anything else).
std::vector<std::string> diff_tokens(std::string_view text);
}  // namespace detail

}  // namespace core
