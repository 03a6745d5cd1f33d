// messages.cpp: a small model wraps its answer in quotes often; an answer that only starts
// and ends with a quoted word ("«Война» и «мир»") must keep its marks.
#include "core/llm/messages.hpp"

#include <array>

#include "base/text.hpp"

namespace core {

// Builds the two messages of a text command and cleans the answer that comes back. The selection
// decides which of the two system prompts is sent, and the user message starts with the command in
// either case. The clean-up looks for the first pair of marks that encloses the answer and then
// decides whether the two marks belong to each other. Both steps keep no state between calls, so
// they can run in any order.
const std::string kSystemWithSelection =
    "Ты — текстовый процессор. Тебе дают ТЕКСТ и голосовую КОМАНДУ, что с ним сделать (переформулировать, перевести, "
    "оформить списком/таблицей, сменить тон, сократить, исправить ошибки и т.п.).\n"
    "Правила:\n"
    "- выполни команду над текстом и верни ТОЛЬКО итоговый текст;\n"
    "- сохраняй смысл и факты, ничего не выдумывай;\n"
    "- английские и технические термины (SERP, NavBoost и т.п.) не переводи, если команда не просит перевода всего "
    "текста;\n"
    "- без пояснений, без кавычек, без префиксов вроде «Вот результат:».\n"
    "Команда распознана из речи и может содержать огрехи распознавания — интерпретируй её по смыслу.";

const std::string kSystemNoSelection =
    "Ты — текстовый ассистент. Тебе дают голосовую КОМАНДУ-просьбу написать текст (например: «напиши вежливый отказ», "
    "«составь список вопросов к созвону»).\n"
    "Правила:\n"
    "- верни ТОЛЬКО сам текст, без пояснений, кавычек и префиксов;\n"
    "- пиши по-русски, если команда не просит другой язык;\n"
    "- будь краток и конкретен, ничего не выдумывай сверх просьбы.\n"
    "Команда распознана из речи и может содержать огрехи распознавания — интерпретируй её по смыслу.";

std::pair<std::string, std::string> build_messages(std::string_view instruction, std::string_view selection) {
  const std::string command = "КОМАНДА: " + text::strip(instruction);
  // Stripping only tests for a blank selection; the text itself is sent with its own leading and
  // trailing white space.
  if (!text::strip(selection).empty()) {
    return {kSystemWithSelection, command + "\n\nТЕКСТ:\n" + std::string(selection)};
  }
  return {kSystemNoSelection, command};
}

namespace {

/// For nesting marks: whether the mark opening `t` is closed by its last character.
bool closes_at_end(std::u32string_view t, char32_t open, char32_t close) {
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == open) {
      ++depth;
    } else if (t[i] == close && --depth == 0) {
      // The first return to depth 0 decides. In «Война» и «мир» that happens at index 6 of 15
      // characters, so the outer marks are not a pair; in «a «b» c» it happens at the last
      // character.
      return i + 1 == t.size();
    }
  }
  return false;
}

}  // namespace

std::string sanitize(std::string_view answer) {
  if (answer.empty()) return {};
  std::string t = text::strip(answer);
  struct Wrap {
    std::string_view open, close;
    bool nests;
  };
  static const std::array<Wrap, 5> kWraps{{
      {"\"", "\"", false},
      {"'", "'", false},
      {"\u00ab", "\u00bb", true},
      {"\u201c", "\u201d", true},
      {"```", "```", false},
  }};
  for (const auto& w : kWraps) {
    // The length test stops a lone quote from serving as both the opening and the closing mark,
    // which would make the inner length below underflow.
    if (t.size() < w.open.size() + w.close.size() || !text::starts_with(t, w.open) || !text::ends_with(t, w.close))
      continue;
    // Sizes are in bytes here: a guillemet takes two, a straight quote one.
    const std::string_view inner = std::string_view(t).substr(w.open.size(), t.size() - w.open.size() - w.close.size());
    const std::string stripped = text::strip(inner);
    bool together;
    if (w.nests) {
      // Decoding to code points makes front and back whole marks instead of single bytes.
      const std::u32string cps = text::decode_utf8(t);
      together = closes_at_end(cps, cps.front(), cps.back());
    } else {
      // Equal marks have no direction, so nesting can't be counted. The pair goes if no such mark
      // is left inside, or if the inside is itself wrapped: ""a"" gives "a" in quotes, while "a" и
      // "b" stays as it is.
      together = inner.find(w.open) == std::string_view::npos ||
                 (stripped.size() >= 2 * w.open.size() && text::starts_with(stripped, w.open) &&
                  text::ends_with(stripped, w.open));
    }
    // The first matching kind ends the search whether or not it is removed, so one pair goes at
    // most.
    if (!together) return t;
    return stripped;
  }
  return t;
}

}  // namespace core
