// glossary_match.cpp: the word windows, the exact and fuzzy look-ups and the transliteration.
#include "core/glossary/glossary_match.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "core/glossary/detail/glossary_detail.hpp"

namespace core {

namespace {

const std::vector<std::pair<std::string_view, std::string_view>>& lat2cyr_digraphs() {
  static const std::vector<std::pair<std::string_view, std::string_view>> t{
      {"shch", "щ"}, {"sch", "щ"}, {"sh", "ш"}, {"ch", "ч"}, {"zh", "ж"},
      {"kh", "х"},   {"ts", "ц"},  {"yu", "ю"}, {"ya", "я"}, {"yo", "ё"}};
  return t;
}

const char* lat2cyr(char c) {
  static const char* const t[26] = {"а", "б", "к", "д", "е", "ф", "г", "х", "и", "дж", "к", "л", "м",
                                    "н", "о", "п", "к", "р", "с", "т", "у", "в", "в", "кс", "й", "з"};
  return (c >= 'a' && c <= 'z') ? t[c - 'a'] : nullptr;
}

struct Word {
  std::size_t start, end;  // code points, end exclusive
};

std::vector<Word> split_words(const std::u32string& t) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!text::is_word_char(t[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < t.size() && text::is_word_char(t[i])) ++i;
    out.push_back({start, i});
  }
  return out;
}

/// The widest window from word `i` (1..requested) whose gaps are white space only.
std::size_t max_adjacent_window(const std::u32string& t, const std::vector<Word>& words, std::size_t i,
                                std::size_t requested) {
  std::size_t size = 1;
  for (std::size_t k = 1; k < requested; ++k) {
    for (std::size_t p = words[i + k - 1].end; p < words[i + k].start; ++p)
      if (!text::is_space(t[p])) return size;
    size = k + 1;
  }
  return size;
}

/// Whether two lengths can reach the threshold at all: the ratio is at most
/// 200 * min / (n1 + n2).
bool reachable(std::size_t n1, std::size_t n2, int threshold) {
  return 200 * std::min(n1, n2) >= static_cast<std::size_t>(std::max(threshold, 0)) * (n1 + n2);
}

}  // namespace

namespace detail {

std::string _translit_lat_to_cyr(std::string_view s) {
  std::string low = text::lower(s);
  if (std::none_of(low.begin(), low.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return low;
  for (const auto& [lat, cyr] : lat2cyr_digraphs()) low = text::replace_all(low, lat, cyr);
  std::string out;
  out.reserve(low.size() * 2);
  for (char c : low) {
    if (const char* cyr = lat2cyr(c)) out += cyr;
    else out += c;  // bytes of other characters pass through whole
  }
  return out;
}

}  // namespace detail

GlossaryIndex::GlossaryIndex(const std::vector<std::pair<std::string, std::string>>& effective, int max_window) {
  // Every change of the glossary builds a new index: the buckets are sized first, so that
  // their tables never grow while the keys go in.
  std::vector<std::size_t> word_counts(effective.size());
  std::map<std::size_t, std::size_t> per_bucket;
  for (std::size_t i = 0; i < effective.size(); ++i) {
    word_counts[i] = text::count_words(effective[i].first);
    ++per_bucket[word_counts[i]];
  }
  for (const auto& [words, n] : per_bucket) {
    if (words < 1 || words > static_cast<std::size_t>(max_window)) continue;
    Bucket& b = by_count_[words];
    b.exact.reserve(n);
    b.canonicals.reserve(n);
  }
  for (std::size_t i = 0; i < effective.size(); ++i) {
    const auto& [key, canonical] = effective[i];
    const std::size_t words = word_counts[i];
    if (words < 1 || words > static_cast<std::size_t>(max_window)) continue;
    Bucket& b = by_count_[words];
    b.exact.emplace(std::string_view(key), b.canonicals.size());
    Bucket::Group& group = b.by_length[text::length(key)];
    group.keys.push_back(text::decode_utf8_replace(key));
    group.bags.push_back(fuzzy::CharBag::of(group.keys.back()));
    group.positions.push_back(b.canonicals.size());
    b.canonicals.push_back(&canonical);
  }
}

/// Exact, else the best fuzzy key (earliest of equal scores) among the lengths that can
/// reach the threshold. Within a length, a key whose character bag rules the threshold out
/// is never scored: the bound is exact, so the choice is extract-one's over all keys.
const std::string* GlossaryIndex::lookup(const Bucket& b, const std::string& phrase, int threshold) {
  if (auto it = b.exact.find(std::string_view(phrase)); it != b.exact.end()) return b.canonicals[it->second];
  const std::u32string query = text::decode_utf8_replace(phrase);
  const fuzzy::CharBag query_bag = fuzzy::CharBag::of(query);
  const fuzzy::Ratio perfect{1, 1};
  std::optional<fuzzy::Ratio> best;
  std::size_t best_pos = 0;
  for (const auto& [length, group] : b.by_length) {
    if (!reachable(query.size(), length, threshold)) continue;
    for (std::size_t i = 0; i < group.keys.size(); ++i) {
      if (!fuzzy::may_reach(query_bag, query.size(), group.bags[i], length, threshold)) continue;
      const fuzzy::Ratio r = fuzzy::ratio_exact(std::u32string_view(query), std::u32string_view(group.keys[i]));
      if (!r.at_least(threshold)) continue;
      const std::size_t pos = group.positions[i];
      const int order = best ? r.compare(*best) : 1;
      if (order > 0 || (order == 0 && pos < best_pos)) {
        best = r;
        best_pos = pos;
      }
      if (r.compare(perfect) == 0) break;  // nothing in this length beats it, and later ones come later
    }
  }
  return best ? b.canonicals[best_pos] : nullptr;
}

const std::string* GlossaryIndex::best_match(const std::string& phrase, std::size_t size, int threshold) const {
  auto it = by_count_.find(size);
  if (it == by_count_.end() || it->second.canonicals.empty()) return nullptr;
  if (const std::string* c = lookup(it->second, phrase, threshold)) return c;
  const std::string cyr = detail::_translit_lat_to_cyr(phrase);
  if (cyr == phrase) return nullptr;
  return lookup(it->second, cyr, threshold);
}

GlossaryIndex::Corrected GlossaryIndex::correct(std::string_view input, int max_window, int threshold) const {
  const std::u32string t = text::decode_utf8_replace(input);
  const std::vector<Word> words = split_words(t);
  if (words.empty()) return {std::string(input), 0};
  auto piece = [&](std::size_t a, std::size_t b) { return text::encode_utf8(std::u32string_view(t).substr(a, b - a)); };
  Corrected out;
  std::size_t last_end = 0, i = 0;
  const std::size_t n = words.size();
  while (i < n) {
    const std::size_t max_size =
        max_adjacent_window(t, words, i, std::min(static_cast<std::size_t>(max_window), n - i));
    const std::string* term = nullptr;
    std::size_t span = 0;
    for (std::size_t size = max_size; size >= 1 && !term; --size) {
      std::vector<std::string> parts;
      for (std::size_t k = i; k < i + size; ++k) parts.push_back(piece(words[k].start, words[k].end));
      term = best_match(text::lower(text::join(parts, " ")), size, threshold);
      span = size;
    }
    if (!term) {
      ++i;
      continue;
    }
    std::string replacement = *term;
    const std::u32string head = text::decode_utf8_replace(replacement);
    if (text::is_upper_char(t[words[i].start]) && !head.empty() && text::is_lower_char(head[0]))
      replacement = text::upper_first(replacement);
    const std::size_t start = words[i].start, end = words[i + span - 1].end;
    if (piece(start, end) != replacement) ++out.hits;
    out.text += piece(last_end, start);
    out.text += replacement;
    last_end = end;
    i += span;
  }
  out.text += piece(last_end, t.size());
  return out;
}

}  // namespace core
