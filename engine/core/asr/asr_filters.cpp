// asr_filters.cpp: the tables and patterns of the hallucination filters.
// The white-space and word classes come from the text kernel, so "\s" here means exactly
// what str.isspace-style stripping elsewhere in the engine means.
#include "core/asr/asr_filters.hpp"

#include "core/asr/detail/asr_detail.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

#include <array>

namespace core {

namespace {

// Markers that give a text away at any length: a subtitle author's nickname and a
// subtitling site's domain, with its dot and with the space the normalisation leaves.
constexpr std::array<std::string_view, 3> kHallUnique = {"dimatorzok", "amara.org", "amara org"};

// Outro and credit phrases: they mark only short texts, since speech may quote them.
constexpr std::array<std::string_view, 19> kHallContext = {
    "субтитры создавал",   "субтитры делал",          "субтитры сделал",
    "субтитры подготовил", "субтитры предоставлены",  "редактор субтитров",
    "продолжение следует", "субтитры и перевод",      "субтитры by",
    "спасибо за просмотр", "подписывайтесь на канал", "подписывайтесь на наш канал",
    "ставьте лайк",        "ставьте лайки",           "до новых встреч",
    "до скорых встреч",    "subtitles by",            "thanks for watching",
    "thank you for watching"};

// The patterns are in re syntax: core::Regex writes \s and \w out as the text kernel's
// classes, so they mean what str.isspace-style stripping elsewhere in the engine means.
const Regex& phrase_punct_re() {
  static const Regex re("[\\s.,!?;:…\\-—–\"'«»()\\[\\]]+");
  return re;
}

const Regex& sentence_break_re() {
  static const Regex re("(?<=[.!?…])\\s+");
  return re;
}

// A credit phrase at the very end of a text. The phrase must start a word, so speech
// such as "поставьте лайки на фото" is never cut. The leading white space of the phrase
// is left out of the match: the caller trims after the cut, and a pattern that starts with
// \s* would rescan every white-space run quadratically.
const Regex& trail_re() {
  static const Regex re(
      "(?<!\\w)"
      "(?:субтитры\\s+(?:создавал|делал|сделал|подготовил|предоставлены|и\\s+перевод|by)"
      "|редактор\\s+субтитров|продолжение\\s+следует|спасибо\\s+за\\s+просмотр"
      "|подписывайтесь(?:\\s+на\\s+(?:наш\\s+)?канал)?|ставьте\\s+лайк(?:и)?"
      "|до\\s+(?:новых|скорых)\\s+встреч|subtitles\\s+by"
      "|thanks?\\s+(?:for\\s+watching|you\\s+for\\s+watching))"
      "[^.!?]*[.!?…]?\\s*$",
      Regex::kIgnoreCase);
  return re;
}

// The regex engine refuses broken UTF-8 (a backend may cut a character between segments);
// such text is filtered in its repaired form.
std::string valid(std::string_view s) {
  return text::is_valid_utf8(s) ? std::string(s) : text::to_valid_utf8(s);
}

bool is_sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// Where a trailing credit match can start at the earliest in the stripped text `s`: after
// the last full stop, exclamation or question mark that is not the single closing mark of
// the text, since the phrase may be followed by no such mark but that one. Bounding the
// search keeps a long text with many phrase-like words linear.
std::size_t trail_search_start(std::string_view s) {
  std::size_t end = s.size();
  if (end > 0 && is_sentence_mark(s[end - 1])) --end;
  for (std::size_t i = end; i > 0; --i)
    if (is_sentence_mark(s[i - 1])) return i;
  return 0;
}

std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

namespace detail {

std::string _normalize_phrase(std::string_view s) {
  const std::string lowered = text::lower(valid(s));
  return text::strip(phrase_punct_re().sub(lowered, std::string_view(" ")));
}

}  // namespace detail

bool is_hallucinated_segment(std::string_view text, const std::vector<std::string>& extra) {
  const std::string norm = detail::_normalize_phrase(text);
  if (norm.empty()) return false;
  for (std::string_view marker : kHallUnique)
    if (norm.find(marker) != std::string::npos) return true;
  for (const std::string& phrase : extra) {
    const std::string p = detail::_normalize_phrase(phrase);
    if (!p.empty() && norm.find(p) != std::string::npos) return true;
  }
  if (text::count_words(norm) > static_cast<std::size_t>(kContextMaxWords)) return false;
  for (std::string_view phrase : kHallContext)
    if (norm.find(phrase) != std::string::npos) return true;
  return false;
}

std::string strip_trailing_hallucination(std::string_view text,
                                         const std::vector<std::string>& extra) {
  if (text.empty()) return std::string(text);
  const std::string src = text::strip(valid(text));

  std::vector<std::string_view> sentences;
  std::size_t last = 0;
  const std::string_view src_view(src);
  for (const RegexMatch& m : sentence_break_re().find_all(src_view)) {
    sentences.push_back(src_view.substr(last, m.start() - last));
    last = m.end();
  }
  sentences.push_back(src_view.substr(last));
  while (sentences.size() > 1 && is_hallucinated_segment(sentences.back(), extra))
    sentences.pop_back();

  std::string joined;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i) joined += ' ';
    joined += sentences[i];
  }
  std::string out(text::strip(joined));

  if (RegexMatch m; trail_re().search(out, m, trail_search_start(out))) {
    std::string cut = text::strip(std::string_view(out).substr(0, m.start()));
    if (!cut.empty()) out = std::move(cut);
  }
  return out.empty() ? src : out;
}

std::string strip_repeated_tail(std::string_view text, int min_repeats) {
  if (text.empty()) return std::string(text);
  const std::vector<std::string> words = text::split(text);
  const std::size_t count = words.size();
  if (min_repeats < 1 || count < 2 * static_cast<std::size_t>(min_repeats))
    return std::string(text);
  const std::size_t longest =
      std::min<std::size_t>(kMaxLoopNgram, count / static_cast<std::size_t>(min_repeats));
  for (std::size_t n = longest; n >= 2; --n) {
    const std::size_t tail_at = count - n;
    std::size_t start = tail_at;
    int reps = 1;
    while (start >= n) {
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k) same = words[start - n + k] == words[tail_at + k];
      if (!same) break;
      ++reps;
      start -= n;
    }
    if (reps >= min_repeats) {
      std::string head = join_words(words, 0, start);
      std::string tail = join_words(words, tail_at, count);
      return std::string(text::strip(head.empty() ? tail : head + " " + tail));
    }
  }
  return std::string(text);
}

}  // namespace core
