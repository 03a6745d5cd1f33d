/*
 * Checks the store that turns a spoken trigger into a longer text. Triggers are compared through a
 * normalised key: an equal key wins, and otherwise a similarity score is held against the
 * threshold passed to match. A change is made in memory and then, when a path was given, saved to
 * a JSON file that the next construction loads.
 */
#include "core/cleanup/snippets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
using core::Snippet;
using core::Snippets;

TEST(Snippets, NormalizeTrigger) {
  struct Case { std::string in, out; };
  // Punctuation and hyphens separate words, and runs of blanks, the no-break one included, shrink
  // to a single space. The underscore counts as part of a word, and ё is kept. A text of
  // punctuation alone gives an empty key.
  const std::vector<Case> cases{
      {"Моя почта!", "моя почта"}, {"моя-почта", "моя почта"},   {"моя_почта", "моя_почта"},
      {"  Ёлка\t2024 ", "ёлка 2024"}, {"!!!", ""},                {"", ""},
      {"a\u00a0\u00a0b", "a b"},      {"«Привет», мир…", "привет мир"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::normalize_trigger(c.in), c.out) << c.in;
}

TEST(Snippets, MatchExactAndFuzzy) {
  Snippets s;
  s.add("моя почта", "me@example.com");
  s.add("abc", "short");
  s.add("подпись", "С уважением,\nИван");
  struct Case { std::string spoken; int threshold; std::optional<std::string> body; };
  // The scores fit 100 * 2 * common / (both lengths): мая почта shares 8 of 9 characters, so 1600
  // / 18 = 88.9, passing 85 but not 90. A threshold of 0 or less turns fuzzy matching off.
  const std::vector<Case> cases{
      {"Моя почта.", 0, "me@example.com"},
      {"мая почта", 85, "me@example.com"},  // scores 88.9
      {"мая почта", 90, std::nullopt},
      {"мая почта", 0, std::nullopt},        // fuzzy off
      {"мая почта", -5, std::nullopt},
      {"моя почта уже устарела", 50, "me@example.com"},  // 58.1
      {"моя почта уже устарела", 60, std::nullopt},
      {"ABC", 0, "short"},           // a 3-character trigger still matches exactly
      {"abd", 1, std::nullopt},      // a 3-character key never matches fuzzily
      {"abcd", 1, std::nullopt},     // a 3-character trigger is never a fuzzy candidate
      {"...", 50, std::nullopt},
      {"подписи", 80, "С уважением,\nИван"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.match(c.spoken, c.threshold), c.body) << c.spoken << " @" << c.threshold;
}

TEST(Snippets, FuzzyTiesGoToEarliestAndThresholdIsExact) {
  Snippets s;
  s.add("кошка", "first");
  s.add("мошка", "second");
  // The common part is ошка: 100 * 2 * 4 / 9 = 88.9 against either trigger.
  EXPECT_EQ(s.match("ошка", 1), "first");  // both 88.9: the earlier entry
  // 20 + 20 characters with 9 in common: exactly 45, whatever the float says.
  s.add("abcdefghijklmnopqrst", "exact");
  // The threshold is inclusive, so a score of 45 passes 45 and fails 46.
  EXPECT_EQ(s.match("abcdefghiXXXXXXXXXXX", 45), "exact");
  EXPECT_EQ(s.match("abcdefghiXXXXXXXXXXX", 46), std::nullopt);
}

TEST(Snippets, AddUpdatesInPlaceAndValidates) {
  Snippets s;
  EXPECT_EQ(s.add("  Моя почта ", "a@b"), (Snippet{"Моя почта", "a@b"}));
  s.add("другое", "x");
  // The key equals that of the first entry, so this replaces trigger and text while keeping its
  // place in the list. The text is stored with its outer blanks, though one of blanks alone is
  // refused.
  EXPECT_EQ(s.add("моя почта!", " \n новый \n"), (Snippet{"моя почта!", " \n новый \n"}));
  EXPECT_EQ(s.all(), (std::vector<Snippet>{{"моя почта!", " \n новый \n"}, {"другое", "x"}}));
  struct Case { std::optional<std::string> trigger, text; std::string error; };
  const std::vector<Case> cases{
      {"!!!", "text", "пустой триггер"},
      {std::nullopt, "text", "пустой триггер"},
      {"ok", " \n\t", "пустой текст сниппета"},
      {"", "", "пустой триггер"},  // the trigger is reported first
      {"ok", std::nullopt, "пустой текст сниппета"},
  };
  auto opt = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  for (const auto& c : cases) {
    try {
      s.add(opt(c.trigger), opt(c.text));
      ADD_FAILURE() << "no error";
    } catch (const core::SnippetValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_FALSE(s.remove("нет такого"));
  // remove goes by the key as well, so case does not matter.
  EXPECT_TRUE(s.remove("Моя Почта"));
  EXPECT_EQ(s.all().size(), 1u);
  EXPECT_FALSE(s.is_empty());
}

TEST(Snippets, FileRoundTripAndLayout) {
  core::TempDir dir;
  const fs::path path = dir / "snippets.user.json";
  {
    Snippets s(path);
    EXPECT_TRUE(s.is_empty());
    // Constructing the store does not create the file; the first change does.
    EXPECT_FALSE(fs::exists(path));
    s.add("почта", "a@b\nc");
    EXPECT_EQ(core::read_file(path),
              "{\n  \"snippets\": [\n    {\n      \"trigger\": \"почта\",\n      \"text\": \"a@b\\nc\"\n    }\n  ]\n}");
    const auto before = core::read_file(path);
    EXPECT_FALSE(s.remove("нет"));
    EXPECT_EQ(core::read_file(path), before);
    EXPECT_TRUE(s.remove("почта"));
    // Removing the last snippet writes an empty list instead of deleting the file.
    EXPECT_EQ(core::read_file(path), "{\n  \"snippets\": []\n}");
    s.add("почта", "a@b");
  }
  Snippets again(path);
  EXPECT_EQ(again.match("Почта"), "a@b");
}

TEST(Snippets, LoadForms) {
  struct Case { std::string bytes; std::vector<Snippet> expected; bool warns; };
  // An entry without text or with a blank trigger is skipped and the others are kept, but an entry
  // that is not an object discards the whole file: in the fifth row the valid a is lost too.
  const std::vector<Case> cases{
      {R"({"snippets": null})", {}, false},
      {R"({"other": 1})", {}, false},
      {R"([{"trigger": "a b", "text": "x"}])", {{"a b", "x"}}, false},  // a bare array
      {R"({"snippets": [{"trigger": "t"}, {"trigger": " ", "text": "x"}, {"trigger": "ok", "text": " y ", "z": 1}]})",
       {{"ok", " y "}},
       false},
      {R"({"snippets": [{"trigger": "a", "text": "b"}, "junk"]})", {}, true},
      {R"({"snippets": "text"})", {}, true},
      {"{broken", {}, true},
  };
  for (const auto& c : cases) {
    core::TempDir dir;
    const auto path = dir.write("snippets.user.json", c.bytes);
    core::log::ScopedCapture cap("orvel.snippets");
    Snippets s(path);
    EXPECT_EQ(s.all(), c.expected) << c.bytes;
    EXPECT_EQ(cap->contains("snippets: не удалось прочитать"), c.warns) << c.bytes;
  }
}

// Duplicate keys from a hand-edited file: all lists both, the later body wins, remove
// takes both.
TEST(Snippets, DuplicateKeysFromFile) {
  core::TempDir dir;
  const auto path = dir.write("snippets.user.json",
                              R"({"snippets": [{"trigger": "Почта", "text": "old"}, {"trigger": "почта!", "text": "new"}]})");
  Snippets s(path);
  EXPECT_EQ(s.all().size(), 2u);
  EXPECT_EQ(s.match("почта"), "new");
  EXPECT_TRUE(s.remove("ПОЧТА"));
  EXPECT_TRUE(s.is_empty());
}

TEST(Snippets, BadFileIsSetAsideAndFailedSaveReported) {
  core::TempDir dir;
  const auto path = dir.write("snippets.user.json", "{\"snippets\": [oops");
  Snippets s(path);
  EXPECT_TRUE(s.is_empty());
  // Loading leaves the broken file as it was; the save in add first puts its bytes aside as .bad.
  EXPECT_EQ(core::read_file(path), "{\"snippets\": [oops");
  s.add("почта", "a@b");
  EXPECT_EQ(core::read_file(dir / "snippets.user.json.bad"), "{\"snippets\": [oops");
  EXPECT_EQ(Snippets(path).match("почта"), "a@b");

  // A file where a folder is needed makes the save fail after the entry is already in memory.
  dir.write("blocker", "x");
  Snippets blocked(dir / "blocker" / "snippets.user.json");
  core::log::ScopedCapture cap("orvel.snippets");
  EXPECT_THROW(blocked.add("почта", "a@b"), core::SnippetSaveError);
  EXPECT_TRUE(cap->contains("snippets: не удалось записать"));
  EXPECT_EQ(blocked.match("почта"), "a@b");  // kept in memory
}

}  // namespace
