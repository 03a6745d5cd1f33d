// textformat.cpp: every pattern is compiled once, on first use, and shared read-only.
// Offsets below are byte offsets; every cut falls on a match boundary, so on a code point.
#include "core/cleanup/textformat.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace core {

namespace {

const std::vector<std::string> kParagraph{"новый абзац", "новый параграф", "с новым абзацем"};
const std::vector<std::string> kNewline{"с новой строки", "новая строка", "с новой строчки", "перенос строки"};

struct PunctRow {
  std::vector<std::string> phrases;
  std::string mark;
};
// Order matters: the semicolon's phrase contains the full stop's word.
const std::vector<PunctRow> kPunctCmds{
    {{"точка с запятой"}, ";"},
    {{"вопросительный знак", "знак вопроса"}, "?"},
    {{"восклицательный знак"}, "!"},
    {{"многоточие"}, "\u2026"},
    {{"двоеточие"}, ":"},
    {{"запятая"}, ","},
    {{"точка"}, "."},
};

// Variants with ё or е, and some without the hyphen, need rows of their own, because ord_value
// compares for equality and folds only case. The words stop at ten, so a list built from them has
// at most ten items.
const std::vector<std::pair<std::string, int>> kOrdToN{
    {"первое", 1},     {"во-первых", 1},   {"во первых", 1},   {"второе", 2},     {"во-вторых", 2},
    {"во вторых", 2},  {"третье", 3},      {"в-третьих", 3},   {"в третьих", 3},  {"четвёртое", 4},
    {"четвертое", 4},  {"в-четвёртых", 4}, {"в-четвертых", 4}, {"пятое", 5},      {"в-пятых", 5},
    {"шестое", 6},     {"в-шестых", 6},    {"седьмое", 7},     {"в-седьмых", 7},  {"восьмое", 8},
    {"в-восьмых", 8},  {"девятое", 9},     {"в-девятых", 9},   {"десятое", 10},   {"в-десятых", 10},
};

constexpr std::string_view kItemStrip = " \t\n.,:;\u2014";

/// The phrases as one alternation, longest first (equal lengths keep their order), each
/// matched literally.
std::string alternation(std::vector<std::string> phrases) {
  // The regex takes the first alternative that lets the match succeed, so a phrase that begins
  // with a shorter one has to be tried before it.
  std::stable_sort(phrases.begin(), phrases.end(),
                   [](const std::string& a, const std::string& b) { return text::length(a) > text::length(b); });
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += '|';
    out += Regex::escape(p);
  }
  return out;
}

// Takes the blanks on both sides and one mark after the phrase, so that mark does not open the new
// line: "привет новый абзац, как дела" becomes "привет", two line feeds, "как дела". A mark before
// the phrase is kept.
Regex cmd_pattern(const std::vector<std::string>& phrases) {
  return Regex("[ \\t]*(?<!\\w)(?:" + alternation(phrases) + ")(?!\\w)[ \\t]*[,.;:!?\u2026]?[ \\t]*",
               Regex::kIgnoreCase);
}

std::vector<std::string> ord_words() {
  std::vector<std::string> words;
  for (const auto& [w, n] : kOrdToN) words.push_back(w);
  return words;
}

struct Patterns {
  Regex paragraph = cmd_pattern(kParagraph);
  Regex newline = cmd_pattern(kNewline);
  // One regex per row of kPunctCmds, in the same order: apply_punct pairs the two by index.
  std::vector<Regex> punct = [] {
    std::vector<Regex> out;
    for (const auto& row : kPunctCmds) {
      out.emplace_back("[ \\t]*(?<!\\w)(?:" + alternation(row.phrases) + ")(?!\\w)[ \\t]*", Regex::kIgnoreCase);
    }
    return out;
  }();
  Regex blank_before_mark{"[ \\t]+([,.;:!?\u2026])"};
  // An ordinal counts as a marker only at the start of the text or after a line feed or mark, and
  // only with a mark behind it: "первое, хлеб" matches, "первое блюдо" does not. The match
  // includes that mark, so the item starts right after it.
  Regex ord{"(?:(?<=^)|(?<=[\\n.,:;\u2014]))[ \\t]*\\b(" + alternation(ord_words()) +
                ")\\b[ \\t]*[.,:;\u2014]+[ \\t]*",
            Regex::kIgnoreCase};
  // The blank after the mark is required, so "3.5" is no marker; the word boundary keeps out the
  // tail of a longer number such as "123.".
  Regex digit_ord{"\\b(\\d{1,2})[.)][ \\t]+"};
  // A whole word holding at least one letter ([^\W\d_]), then two or more copies of it.
  // Same matches as \b(\w*[^\W\d_]\w*)\b(?:\s+\1\b){2,}: next to a word character \b is a
  // one-sided test, the letter is asserted ahead and the word taken possessively, which
  // avoids re-splitting every word while backtracking.
  Regex repeat{"(?<!\\w)(?=\\w*(?![\\d_])\\w)(\\w++)(?:\\s+\\1(?!\\w)){2,}", Regex::kIgnoreCase};
  Regex sent_start{"(^|\\n[ \\t]*)([a-zа-яё])"};
  Regex blanks_before_lf{"[ \\t]+\\n"};
  Regex many_lf{"\\n{3,}"};
  Regex many_blanks{"[ \\t]{2,}"};
};

// The phrase tables are filled during static initialisation, so the first call must not come from
// another file's static initialiser, which could run before them.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

/// Value of one decimal digit (any script): Unicode keeps each script's digits 0-9 in one
/// contiguous run, so the distance from the run's start, modulo 10, is the value.
int digit_value(char32_t c) {
  // Modulo 10 matters where several digit sets adjoin, as in the mathematical digits from U+1D7CE:
  // U+1D7D8 lies 10 after the start and is a zero.
  char32_t start = c;
  while (start > 0 && text::is_decimal(start - 1)) --start;
  return static_cast<int>((c - start) % 10);
}

std::optional<int> ord_value(const RegexMatch& m) {
  const std::string word = text::lower(m.group(1));
  for (const auto& [w, n] : kOrdToN) {
    if (w == word) return n;
  }
  return std::nullopt;
}

std::optional<int> digit_marker_value(const RegexMatch& m) {
  int value = 0;
  for (char32_t c : text::decode_utf8_replace(m.group(1))) value = value * 10 + digit_value(c);
  return value;
}

// Picks the markers valued 1, 2, 3 and so on in text order. One that is not the next expected is
// skipped without ending the chain: values 1, 3, 2, 3 give 1, 2 and the last 3. A skipped marker
// stays in the text of its item.
template <class ValueOf>
std::vector<RegexMatch> ascending_chain(const std::vector<RegexMatch>& matches, ValueOf value_of) {
  std::vector<RegexMatch> chain;
  int expected = 1;
  for (const auto& m : matches) {
    const auto v = value_of(m);
    if (!v) continue;
    if (*v == expected) {
      chain.push_back(m);
      ++expected;
    }
  }
  return chain;
}

std::string upper_first(const std::string& s) {
  if (s.empty()) return s;
  const std::size_t first_len = text::byte_offset(s, 1);
  return text::upper(std::string_view(s).substr(0, first_len)) + s.substr(first_len);
}

// Needs a non-empty chain whose offsets refer to this same text. "Купить: первое, хлеб. второе,
// молоко" gives the lead "Купить:" and then the lines "1. Хлеб" and "2. Молоко".
std::string build_list(std::string_view text, const std::vector<RegexMatch>& chain) {
  const std::string lead = text::strip(text.substr(0, chain.front().start()));
  std::string block;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::size_t from = chain[i].end();
    const std::size_t to = i + 1 < chain.size() ? chain[i + 1].start() : text.size();
    const std::string item = upper_first(text::strip(text.substr(from, to - from), kItemStrip));
    if (i > 0) block += '\n';
    // The position equals the marker's value, as the chain counts up from 1. The strip turns an
    // empty item's "3. " into "3.".
    block += text::rstrip(std::to_string(i + 1) + ". " + item);
  }
  return lead.empty() ? block : lead + "\n" + block;
}

}  // namespace

namespace textformat_detail {

// Keeps the first copy with its case: "Да да да" becomes "Да", while a plain double "да да" stays.
std::string collapse_repeats(std::string_view text) {
  return patterns().repeat.sub(text, [](const RegexMatch& m) { return std::string(m.group(1)); });
}

std::string apply_punct(std::string_view text) {
  const auto& p = patterns();
  std::string out(text);
  // Adjacent commands leave a blank between their marks, which the last step removes: "да
  // многоточие вопросительный знак" becomes "да многоточие? ", then "да… ? ", then "да…? ". The
  // blank at the end is left to tidy_ws.
  for (std::size_t i = 0; i < kPunctCmds.size(); ++i) out = p.punct[i].sub(out, kPunctCmds[i].mark + " ");
  return p.blank_before_mark.sub(out, "\\1");
}

std::string apply_breaks(std::string_view text) {
  const auto& p = patterns();
  return p.newline.sub(p.paragraph.sub(text, "\n\n"), "\n");
}

std::string format_enumeration(std::string_view text) {
  const auto& p = patterns();
  // A single marker is treated as ordinary prose. Digits are tried only when the words give no
  // list, so the two kinds never mix in one chain.
  const auto words = ascending_chain(p.ord.find_all(text), ord_value);
  if (words.size() >= 2) return build_list(text, words);
  const auto digits = ascending_chain(p.digit_ord.find_all(text), digit_marker_value);
  if (digits.size() >= 2) return build_list(text, digits);
  return std::string(text);
}

std::string recase(std::string_view text) {
  return patterns().sent_start.sub(text, [](const RegexMatch& m) {
    return std::string(m.group(1)) + text::upper(m.group(2));
  });
}

std::string tidy_ws(std::string_view text) {
  const auto& p = patterns();
  // Has to come first: line feeds separated by blanks become adjacent here, and only then can
  // many_lf see them as one run.
  std::string out = p.blanks_before_lf.sub(text, "\n");
  out = p.many_lf.sub(out, "\n\n");
  out = p.many_blanks.sub(out, " ");
  return text::strip(out);
}

}  // namespace textformat_detail

std::string TextFormat::format(std::string_view text) const {
  if (!enabled || text.empty() || text::strip(text).empty()) return std::string(text);
  try {
    namespace d = textformat_detail;
    std::string out(text);
    // The order of steps matters. Marks and line breaks come before enumerations, because an
    // ordinal needs them around it: "первое двоеточие хлеб" is a marker only once it reads
    // "первое: хлеб". Recasing then sees the final line starts, and tidying clears the blanks left
    // by the earlier steps.
    if (collapse_repeats) out = d::collapse_repeats(out);
    if (voice_punctuation) out = d::apply_punct(out);
    if (voice_paragraphs) out = d::apply_breaks(out);
    if (enumerations) out = d::format_enumeration(out);
    out = d::recase(out);
    out = d::tidy_ws(out);
    // A text that is nothing but a break command, such as "новый абзац", shrinks to nothing and is
    // returned as spoken.
    if (out.empty()) return std::string(text);
    return out;
  } catch (const std::exception& e) {
    log::get("orvel.textformat").warning("textformat: сбой (%s) — отдаю текст без формата", e.what());
    return std::string(text);
  }
}

}  // namespace core
