/*
 * Checks by table that core::detail::_translit_lat_to_cyr lower-cases its text and spells Latin
 * letters in Cyrillic, taking groups such as "shch" before single letters and leaving é and digits
 * alone.
 */
#include "core/glossary/glossary_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/glossary/detail/glossary_detail.hpp"

namespace {

TEST(GlossaryTranslit, LatinGroupsBeforeLetters) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"serp", "серп"},       {"kubernetes", "кубернетес"}, {"jira", "джира"}, {"yoga", "ёга"},
      {"borshch", "борщ"},    {"чат gpt", "чат гпт"},       {"СЕРП", "серп"},  {"Xerox", "ксерокс"},
      {"café 2", "кафé 2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(core::detail::_translit_lat_to_cyr(in), want) << in;
}

}  // namespace
