// glossary_match.cpp: the word windows, the exact and fuzzy look-ups and the transliteration.
#include "core/glossary/glossary_match.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "core/glossary/detail/glossary_detail.hpp"

namespace core {

namespace {

// Order matters, since each pair is replaced throughout before the next is tried. Longer spellings
// come first: with "sh" and "ch" ahead of "shch", that cluster would turn into "шч" instead of
// "щ".
const std::vector<std::pair<std::string_view, std::string_view>>& lat2cyr_digraphs() {
  static const std::vector<std::pair<std::string_view, std::string_view>> t{
      {"shch", "щ"}, {"sch", "щ"}, {"sh", "ш"}, {"ch", "ч"}, {"zh", "ж"},
      {"kh", "х"},   {"ts", "ц"},  {"yu", "ю"}, {"ya", "я"}, {"yo", "ё"}};
  return t;
}

// Takes one lower-case Latin letter and returns UTF-8 text, which may be two letters long ("j",
// "x"). Null means the byte is no such letter and has to be kept as it is.
const char* lat2cyr(char c) {
  static const char* const t[26] = {"а", "б", "к", "д", "е", "ф", "г", "х", "и", "дж", "к", "л", "м",
                                    "н", "о", "п", "к", "р", "с", "т", "у", "в", "в", "кс", "й", "з"};
  return (c >= 'a' && c <= 'z') ? t[c - 'a'] : nullptr;
}

struct Word {
  std::size_t start, end;  // code points, end exclusive
};

// Words are maximal runs of word characters. Their positions index the decoded text, so correct
// can copy the gaps between them unchanged.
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
  // `requested` must not exceed the words left from `i`, as words[i + k] is read unchecked. In
  // "нав, буст" the comma ends the window at one word.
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
  // Multiplied out to stay in whole numbers. At threshold 85, lengths 5 and 8 give 1000 against
  // 1105 and are skipped; 6 and 8 give 1200 against 1190 and are scored. A negative threshold
  // counts as 0, since the cast would make it huge.
  return 200 * std::min(n1, n2) >= static_cast<std::size_t>(std::max(threshold, 0)) * (n1 + n2);
}

}  // namespace

namespace detail {

// Lower-cases, replaces the digraphs, then maps the Latin letters left one by one: "serp" becomes
// "серп". Text without Latin letters comes back merely lower-cased, which best_match uses to skip
// a second look-up.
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

std::size_t GlossaryIndex::part_of(std::string_view key) { return std::hash<std::string_view>{}(key) % kParts; }

// Zero marks a key that the index leaves out, being empty or wider than any window correct tries.
// The exact and fuzzy tables both go by this answer, so they hold the same keys.
std::size_t GlossaryIndex::words_of(std::string_view key) const {
  const std::size_t words = text::count_words(key);
  return words >= 1 && words <= static_cast<std::size_t>(max_window_) ? words : 0;
}

// emplace keeps the first entry of a repeated key, so the terms should come in dictionary order.
GlossaryIndex::Exact GlossaryIndex::exact_of(const std::vector<GlossaryTerm>& terms, const GlossaryIndex& index) {
  Exact out;
  for (const GlossaryTerm& t : terms)
    if (const std::size_t words = index.words_of(t.key)) out[words].emplace(t.key, t.canonical);
  return out;
}

// Terms must arrive in ascending `order`: the groups are filled by appending, and add_fuzzy and
// remove_fuzzy later search them by binary search.
GlossaryIndex::GlossaryIndex(const std::vector<GlossaryTerm>& terms, int max_window) : max_window_(max_window) {
  std::array<std::vector<GlossaryTerm>, kParts> parts;
  std::map<std::size_t, std::map<std::size_t, std::shared_ptr<Group>>> groups;
  for (const GlossaryTerm& t : terms) {
    parts[part_of(t.key)].push_back(t);
    const std::size_t words = words_of(t.key);
    if (!words) continue;
    auto& group = groups[words][text::length(t.key)];
    if (!group) group = std::make_shared<Group>();
    // The four vectors are parallel; position i in each describes the same term, so all of them
    // change together.
    group->keys.push_back(text::decode_utf8_replace(t.key));
    group->bags.push_back(fuzzy::CharBag::of(group->keys.back()));
    group->order.push_back(t.order);
    group->canonicals.emplace_back(t.canonical);
  }
  for (std::size_t i = 0; i < kParts; ++i) exact_[i] = std::make_shared<const Exact>(exact_of(parts[i], *this));
  for (auto& [words, by_length] : groups)
    for (auto& [length, group] : by_length) groups_[words][length] = std::move(group);
}

// Swaps in a new table instead of editing the old one, which other copies of the index may share.
// Each term must belong to this part, since lookup searches the single part its phrase hashes to.
void GlossaryIndex::set_part(std::size_t part, const std::vector<GlossaryTerm>& terms) {
  exact_[part] = std::make_shared<const Exact>(exact_of(terms, *this));
}

// Works on a copy of the group, because published indexes may still be reading the shared one. An
// entry already there is not replaced, so a changed canonical needs remove_fuzzy first.
void GlossaryIndex::add_fuzzy(const GlossaryTerm& t) {
  const std::size_t words = words_of(t.key);
  if (!words) return;
  auto& slot = groups_[words][text::length(t.key)];
  auto group = slot ? std::make_shared<Group>(*slot) : std::make_shared<Group>();
  // The insertion point keeps `order` ascending, which the early exit in lookup and the search in
  // remove_fuzzy rely on.
  const auto at = std::lower_bound(group->order.begin(), group->order.end(), t.order) - group->order.begin();
  group->keys.insert(group->keys.begin() + at, text::decode_utf8_replace(t.key));
  group->bags.insert(group->bags.begin() + at, fuzzy::CharBag::of(group->keys[static_cast<std::size_t>(at)]));
  group->order.insert(group->order.begin() + at, t.order);
  group->canonicals.insert(group->canonicals.begin() + at, std::string(t.canonical));
  slot = std::move(group);
}

// Finds the term by its place in the order, not by comparing keys, so `order` must be the value it
// was added with. An unknown term changes nothing.
void GlossaryIndex::remove_fuzzy(const GlossaryTerm& t) {
  const std::size_t words = words_of(t.key);
  if (!words) return;
  auto by_count = groups_.find(words);
  if (by_count == groups_.end()) return;
  auto slot = by_count->second.find(text::length(t.key));
  if (slot == by_count->second.end()) return;
  const Group& old = *slot->second;
  const auto found = std::lower_bound(old.order.begin(), old.order.end(), t.order);
  if (found == old.order.end() || *found != t.order) return;
  const auto at = found - old.order.begin();
  if (old.keys.size() == 1) {
    by_count->second.erase(slot);
    // No empty map is left behind, because best_match takes the presence of a word count to mean
    // that keys of that size exist.
    if (by_count->second.empty()) groups_.erase(by_count);
    return;
  }
  auto group = std::make_shared<Group>(old);
  group->keys.erase(group->keys.begin() + at);
  group->bags.erase(group->bags.begin() + at);
  group->order.erase(group->order.begin() + at);
  group->canonicals.erase(group->canonicals.begin() + at);
  slot->second = std::move(group);
}

/// Exact, else the best fuzzy key (earliest in the dictionary of equal scores) among the
/// lengths that can reach the threshold. Within a length, a key whose character bag rules the
/// threshold out is never scored: the bound is exact, so the choice is extract-one's over all
/// keys.
const std::string* GlossaryIndex::lookup(const std::string& phrase, std::size_t size, int threshold) const {
  const Exact& exact = *exact_[part_of(phrase)];
  if (auto by_count = exact.find(size); by_count != exact.end())
    if (auto it = by_count->second.find(phrase); it != by_count->second.end()) return &it->second;
  const auto by_count = groups_.find(size);
  if (by_count == groups_.end()) return nullptr;
  const std::u32string query = text::decode_utf8_replace(phrase);
  const fuzzy::CharBag query_bag = fuzzy::CharBag::of(query);
  const fuzzy::Ratio perfect{1, 1};
  std::optional<Best> best;
  for (const auto& [length, group_ptr] : by_count->second) {
    // Skips a whole length group without scoring a single key in it.
    if (!reachable(query.size(), length, threshold)) continue;
    const Group& group = *group_ptr;
    for (std::size_t i = 0; i < group.keys.size(); ++i) {
      if (!fuzzy::may_reach(query_bag, query.size(), group.bags[i], length, threshold)) continue;
      const fuzzy::Ratio r = fuzzy::ratio_exact(std::u32string_view(query), std::u32string_view(group.keys[i]));
      if (!r.at_least(threshold)) continue;
      const int cmp = best ? r.compare(best->ratio) : 1;
      // Groups are visited by length, not by dictionary place, so a longer key seen later may
      // still be the earlier entry and must win a tie.
      if (cmp > 0 || (cmp == 0 && group.order[i] < best->order)) best = Best{r, group.order[i], &group.canonicals[i]};
      if (r.compare(perfect) == 0) break;  // nothing in this length beats it, and later ones come later
    }
  }
  return best ? best->canonical : nullptr;
}

const std::string* GlossaryIndex::best_match(const std::string& phrase, std::size_t size, int threshold) const {
  // A default-built index has null exact tables and no groups, so this return also keeps lookup
  // from dereferencing one.
  if (!groups_.count(size)) return nullptr;  // no key of this many words
  if (const std::string* c = lookup(phrase, size, threshold)) return c;
  const std::string cyr = detail::_translit_lat_to_cyr(phrase);
  if (cyr == phrase) return nullptr;
  return lookup(cyr, size, threshold);
}

// Walks the words from left to right, taking the widest matching window at each and continuing
// after it, so replacements never overlap. Gaps and unmatched words are copied in one piece with
// the next replacement or the tail.
GlossaryIndex::Corrected GlossaryIndex::correct(std::string_view input, int threshold) const {
  const int max_window = max_window_;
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
    // Narrows from the widest window down. For "клейм сорс сео" it tries all three words, then
    // "клейм сорс", which matches and leaves "сео" for the next round.
    for (std::size_t size = max_size; size >= 1 && !term; --size) {
      std::vector<std::string> words_of;
      for (std::size_t k = i; k < i + size; ++k) words_of.push_back(piece(words[k].start, words[k].end));
      // Lower case and single blanks give the form of the stored keys, so a double blank or a line
      // break between the words does not prevent a match.
      term = best_match(text::lower(text::join(words_of, " ")), size, threshold);
      span = size;
    }
    if (!term) {
      ++i;
      continue;
    }
    std::string replacement = *term;
    const std::u32string head = text::decode_utf8_replace(replacement);
    // Carries over a capital at the start of a sentence: "Бэклог" becomes "Backlog". A canonical
    // that does not begin with a lower-case letter is left alone.
    if (text::is_upper_char(t[words[i].start]) && !head.empty() && text::is_lower_char(head[0]))
      replacement = text::upper_first(replacement);
    const std::size_t start = words[i].start, end = words[i + span - 1].end;
    // A match that reproduces the text is no hit: "SEO" is found through "сео" and replaced by
    // itself.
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
