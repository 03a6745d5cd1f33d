// The answer clean-up shared by cleanup, Command Mode and transforms.
#include "core/llm/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Messages, SanitizeRemovesOnlyAPairThatBelongsTogether) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"  текст \n", "текст"},
      {"\"Готово\"", "Готово"},
      {"'да'", "да"},
      {"«слово»", "слово"},
      {"\u201cслово\u201d", "слово"},
      {"```\nкод\n```", "код"},
      {"\"«Текст тут.»\"", "«Текст тут.»"},  // one layer only
      {"\"\"x\"\"", "\"x\""},                 // the inner pair wraps the rest whole
      {"«»", ""},
      {"\"\"", ""},
      {"«Война» и «мир»", "«Война» и «мир»"},
      {"«Он сказал «нет» и ушёл»", "Он сказал «нет» и ушёл"},
      {"\u201cодин\u201d и \u201cдва\u201d", "\u201cодин\u201d и \u201cдва\u201d"},
      {"\"один\" и \"два\"", "\"один\" и \"два\""},
      {"'it's'", "'it's'"},
      {"```a``` и ```b```", "```a``` и ```b```"},
      {"\"", "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(core::sanitize(c.in), c.out) << c.in;
}

}  // namespace
