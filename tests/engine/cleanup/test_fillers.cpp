/*
 * Checks the list of filler words and the stripping of them from text. The list combines built-in
 * words, less those the user has hidden, with words the user added. A change updates it in memory
 * and then, when a path was given, writes it to a JSON file that the next construction reads back.
 * strip may run on one thread while another edits the list.
 */
#include "core/cleanup/fillers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
using core::FillerEntry;
using core::Fillers;

TEST(Fillers, StripExamples) {
  const Fillers f;
  struct Case { std::string in, out; };
  // Matching is by whole word and ignores case, so ну goes but вотка and ну-ка stay. A comma after
  // the filler goes with it. Blanks are tidied just when something was removed: the text without
  // fillers keeps its two trailing blanks. What remains is not capitalised anew.
  const std::vector<Case> cases{
      {"Ну вот, я думаю, как бы, это правильно.", "я думаю, это правильно."},
      {"Э-э-э, ну, это самое, давайте начнём", "Э-э-э, давайте начнём"},
      {"ну вотка", "вотка"},
      {"Это самое главное", "главное"},
      {"Значит, вот так", "Значит, вот так"},
      {"ЭЭЭ, привет", "привет"},
      {"ну  вот  и всё", "вот и всё"},
      {"Привет.  Ну, как дела?", "Привет. как дела?"},
      {"Эм... ну, так сказать, всё.", "... всё."},
      {"(ну вот) текст", "() текст"},
      {"«ну вот текст»", "«текст»"},
      {"ну, ну, ну", ""},
      {"Я, э, думаю", "Я, думаю"},
      {"ну, привет\nэ, как дела", "привет\nкак дела"},
      {"Текст без паразитов  ", "Текст без паразитов  "},
      {"ну-ка, Ну-с, это", "ну-ка, Ну-с, это"},
      {"ну\nвот", "вот"},  // a two-word filler needs exactly one blank
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(f.strip(c.in), c.out) << c.in;
}

TEST(Fillers, DisabledOrEmptyListLeavesText) {
  EXPECT_EQ(Fillers(false, std::nullopt).strip("ну вот"), "ну вот");
  Fillers f;
  // Built-in words cannot be deleted, but hiding them all empties the list in force, which is what
  // count reports.
  for (const auto& w : Fillers::DEFAULT_FILLERS) EXPECT_TRUE(f.remove(w));
  EXPECT_EQ(f.count(), 0u);
  EXPECT_EQ(f.strip("ну, э, привет"), "ну, э, привет");
}

TEST(Fillers, AddRemoveAndEntries) {
  Fillers f;
  EXPECT_EQ(f.add("  Блин  "), (FillerEntry{"блин", "user"}));
  // A built-in word keeps its source when added again and is not counted as the user's.
  EXPECT_EQ(f.add("Ну"), (FillerEntry{"ну", "builtin"}));
  EXPECT_EQ(f.user_count(), 1u);
  EXPECT_EQ(f.strip("блин, ну привет"), "привет");
  // Entries come sorted by word with both sources mixed, which is why the user's word is at the
  // front.
  const std::vector<std::string> expected{"блин", "как бы", "ммм", "ну", "ну вот", "так сказать",
                                          "э", "эм", "это самое", "ээ", "эээ", "эээм"};
  std::vector<std::string> words;
  for (const auto& e : f.entries()) words.push_back(e.word);
  EXPECT_EQ(words, expected);
  EXPECT_EQ(f.entries().front().source, "user");
  EXPECT_EQ(f.entries().front().to_json().dump(), R"({"word":"блин","source":"user"})");

  EXPECT_TRUE(f.remove("ну"));
  EXPECT_TRUE(f.remove("НУ"));  // already hidden: true again
  EXPECT_EQ(f.strip("ну привет"), "ну привет");
  // Adding a hidden built-in word brings it back into force.
  EXPECT_EQ(f.add("ну"), (FillerEntry{"ну", "builtin"}));
  EXPECT_EQ(f.strip("ну привет"), "привет");
  EXPECT_FALSE(f.remove("нет такого"));
  EXPECT_FALSE(f.remove(std::nullopt));
  EXPECT_TRUE(f.remove("блин"));
  EXPECT_EQ(f.user_count(), 0u);
}

TEST(Fillers, AddRejectsBadWords) {
  Fillers f;
  struct Case { std::optional<std::string> word; std::string error; };
  const std::vector<Case> cases{
      {"   ", "нужно слово-паразит"},
      {std::nullopt, "нужно слово-паразит"},
      {"раз два три четыре пять", "слишком длинная фраза для паразита"},
  };
  for (const auto& c : cases) {
    try {
      f.add(c.word ? std::optional<std::string_view>(*c.word) : std::nullopt);
      ADD_FAILURE() << "no error for " << c.word.value_or("<none>");
    } catch (const core::FillerValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(f.add("раз два три четыре").word, "раз два три четыре");
}

TEST(Fillers, UserFileLayoutAndReload) {
  core::TempDir dir;
  // The folder sub does not exist yet, so the first save has to create it.
  const fs::path path = dir / "sub" / "fillers.user.json";
  {
    Fillers f(true, path);
    f.add("Блин");
    EXPECT_EQ(core::read_file(path),
              "{\n  \"version\": 1,\n  \"added\": [\n    \"блин\"\n  ],\n  \"removed\": []\n}");
    f.remove("э");
    f.remove("ну");
    // Hidden words are written sorted, not in the order of removal: э was removed first.
    EXPECT_EQ(core::read_file(path),
              "{\n  \"version\": 1,\n  \"added\": [\n    \"блин\"\n  ],\n  \"removed\": [\n    \"ну\",\n    \"э\"\n  ]\n}");
    EXPECT_TRUE(core::fs_detail::temps_of(dir / "sub" / "fillers.user.json").empty());
  }
  Fillers again(true, path);
  EXPECT_EQ(again.user_count(), 1u);
  EXPECT_EQ(again.strip("блин, ну э привет"), "ну э привет");
}

TEST(Fillers, LoadNormalisesAndFilters) {
  core::TempDir dir;
  const auto path = dir.write("fillers.user.json",
                              R"({"added": ["Ну", "блин", "Блин ", "", null, 5], "removed": ["НУ", "блин"], "x": 1})");
  Fillers f(true, path);
  std::vector<FillerEntry> user;
  for (const auto& e : f.entries()) {
    if (e.source == "user") user.push_back(e);
  }
  // The added list is trimmed, lower-cased and freed of duplicates; ну is dropped as built-in, the
  // empty string and null are skipped, and 5 becomes text. Removed applies to built-in words
  // alone, so блин stays.
  EXPECT_EQ(user, (std::vector<FillerEntry>{{"5", "user"}, {"блин", "user"}}));
  EXPECT_EQ(f.strip("ну привет"), "ну привет");  // "ну" hidden
}

// A file that cannot be read gives the warning and the built-in list, and is set aside as
// .bad before the first save, so the user's hand-edited list is not wiped.
TEST(Fillers, BadUserFileIsSetAsideBeforeSaving) {
  struct Case { std::string bytes; bool warns; };
  const std::vector<Case> cases{
      {"{\"added\": [\"блин\",}", true},
      {"\xEF\xBB\xBF{\"added\": []}", true},  // a byte-order mark is refused
      {"[\"блин\"]", false},                  // not an object: ignored quietly
  };
  for (const auto& c : cases) {
    core::TempDir dir;
    const auto path = dir.write("fillers.user.json", c.bytes);
    core::log::ScopedCapture cap("orvel.fillers");
    Fillers f(true, path);
    EXPECT_EQ(f.count(), Fillers::DEFAULT_FILLERS.size());
    EXPECT_EQ(cap->contains("fillers: не прочитать"), c.warns) << c.bytes;
    EXPECT_EQ(core::read_file(path), c.bytes);  // untouched until a save
    f.add("блин");
    // The set-aside copy is also made for the array that loaded without a warning, since saving
    // would overwrite it just the same.
    EXPECT_EQ(core::read_file(dir / "fillers.user.json.bad"), c.bytes);
    EXPECT_TRUE(cap->contains("отложен как"));
    EXPECT_NE(core::read_file(path).find("блин"), std::string::npos);
  }
}

TEST(Fillers, FailedSaveIsReported) {
  core::TempDir dir;
  // A plain file in the folder's place makes the save fail without depending on access rights.
  dir.write("blocker", "a file where a folder should be");
  Fillers f(true, dir / "blocker" / "fillers.user.json");
  core::log::ScopedCapture cap("orvel.fillers");
  EXPECT_THROW(f.add("блин"), core::FillerSaveError);
  EXPECT_TRUE(cap->contains("fillers: не сохранить"));
  EXPECT_EQ(f.strip("блин привет"), "привет");  // in force in memory
  EXPECT_THROW(f.remove("блин"), core::FillerSaveError);
  EXPECT_FALSE(f.remove("нет такого"));  // no change, no save, no error
}

// Readers never see a half-built list while the window bridge edits it.
TEST(Fillers, StripRunsWhileListChanges) {
  Fillers f;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const std::string out = f.strip("ну, блин, привет");
      // Just two results are right, one for the list with блин and one for the list without it. A
      // failed ASSERT returns from the lambda alone, so the main loop still runs to its end.
      ASSERT_TRUE(out == "блин, привет" || out == "привет") << out;
    }
  });
  for (int i = 0; i < 200; ++i) {
    f.add("блин");
    f.remove("блин");
  }
  // Must come before join, or the reader would loop forever.
  stop = true;
  reader.join();
}

}  // namespace
