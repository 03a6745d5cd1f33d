// Tests of the milestones: thresholds, the announced set and its state file.
#include "core/history/milestones.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = core::milestones;
using ::testing::ElementsAre;

// Keeps the order of the list, so the comparisons below check the order of the milestones as well
// as their presence.
std::vector<std::string> keys(const std::vector<core::Milestone>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.key);
  return out;
}

TEST(Milestones, Reached) {
  struct Case {
    long long streak, total;
    std::vector<std::string> want;
  };
  // A threshold counts as reached when the value equals it: a streak of 3 gives streak_3, while 13
  // stops at streak_7 and a total of 499 at count_100. Streaks come before counts, each group
  // rising, and beyond 30 days and 1000 dictations nothing is added, so 365 and 100000 give the
  // same nine.
  const std::vector<Case> cases = {
      {0, 0, {}},
      {2, 9, {}},
      {3, 0, {"streak_3"}},
      {7, 60, {"streak_3", "streak_7", "count_10", "count_50"}},
      {13, 10, {"streak_3", "streak_7", "count_10"}},
      {14, 499, {"streak_3", "streak_7", "streak_14", "count_10", "count_50", "count_100"}},
      {30, 1000,
       {"streak_3", "streak_7", "streak_14", "streak_30", "count_10", "count_50", "count_100", "count_500",
        "count_1000"}},
      {365, 100000,
       {"streak_3", "streak_7", "streak_14", "streak_30", "count_10", "count_50", "count_100", "count_500",
        "count_1000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(ms::reached(c.streak, c.total)), c.want) << c.streak << "/" << c.total;
}

TEST(Milestones, TitlesAndDetails) {
  const auto all = ms::reached(30, 1000);
  // Four streaks and five counts. The check stops the test here because the lines below index up
  // to 8; index 3 is the last streak and index 4 the first count.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(core::dumps(all[0].as_dict()),
            "{\"key\": \"streak_3\", \"title\": \"3 дня подряд\", \"detail\": \"Quillory прижился — пройден "
            "главный рубеж первой недели.\"}");
  EXPECT_EQ(all[3].title, "Месяц каждый день");
  EXPECT_EQ(all[3].detail, "30 дней подряд — это уже образ жизни.");
  EXPECT_EQ(all[5].detail, "Полсотни — Quillory в ежедневном деле.");
  EXPECT_EQ(all[8].title, "1000 диктовок");
  EXPECT_EQ(all[8].detail, "Тысяча диктовок. Внушительно.");
}

TEST(Milestones, Evaluate) {
  // The result is what reached() gives less the keys already held: 7 and 60 reach streak_3,
  // streak_7, count_10 and count_50, and two of these are known.
  EXPECT_THAT(keys(ms::evaluate(7, 60, {"streak_3", "count_10"})), ElementsAre("streak_7", "count_50"));
  EXPECT_TRUE(ms::evaluate(7, 60, {"streak_3", "streak_7", "count_10", "count_50"}).empty());
  EXPECT_THAT(keys(ms::evaluate(14, 500, {"streak_3", "streak_7", "count_10", "count_50", "count_100"})),
              ElementsAre("streak_14", "count_500"));
}

TEST(MilestonesState, SavedOnceSortedAndReadBack) {
  core::TempDir dir;
  // Neither folder exists yet, so the save has to create the whole path.
  const fs::path file = dir / "new" / "folder" / "milestones.json";
  EXPECT_FALSE(ms::state_exists(file));
  ms::save_achieved(file, {"streak_3", "count_100", "count_50"});
  EXPECT_TRUE(ms::state_exists(file));
  // The keys are sorted as text and not by their numbers, which puts count_100 before count_50.
  EXPECT_EQ(core::read_file(file), "{\"achieved\": [\"count_100\", \"count_50\", \"streak_3\"]}");
  EXPECT_EQ(ms::load_achieved(file), (std::set<std::string>{"count_100", "count_50", "streak_3"}));
  // A save replaces the stored set instead of adding to it, and an empty set still leaves a file
  // behind.
  ms::save_achieved(file, {});
  EXPECT_EQ(core::read_file(file), "{\"achieved\": []}");
}

TEST(MilestonesState, AnnouncedOnce) {
  // The dashboard's use: announce the most significant new one, remember all, never again.
  core::TempDir dir;
  const fs::path file = dir / "milestones.json";
  // One round of load, evaluate, remember and announce. The state is read from the file again on
  // each call, so a repeated announcement can only be prevented by what was saved.
  auto check = [&](long long streak, long long total) -> std::string {
    auto achieved = ms::load_achieved(file);
    const auto fresh = ms::evaluate(streak, total, achieved);
    if (fresh.empty()) return "";
    // All new keys are remembered, not just the one announced. With 7 and 60 four are new and
    // count_50 is returned; if only that one were stored, the next call would announce streak_7 or
    // another of the rest.
    for (const auto& m : fresh) achieved.insert(m.key);
    ms::save_achieved(file, achieved);
    // Counts follow streaks in the list, so the last element is the highest new count if there is
    // one, and the highest new streak otherwise.
    return fresh.back().key;
  };
  ms::save_achieved(file, {});
  EXPECT_EQ(check(7, 60), "count_50");
  EXPECT_EQ(check(7, 60), "");
  EXPECT_EQ(check(7, 100), "count_100");
  // The streak has fallen back to 2. Reached milestones stay in the file, and nothing is announced
  // again when the streak climbs back past them.
  EXPECT_EQ(check(2, 100), "");
  EXPECT_EQ(check(14, 500), "count_500");
  EXPECT_EQ(check(14, 500), "");
  EXPECT_EQ(core::read_file(file),
            "{\"achieved\": [\"count_10\", \"count_100\", \"count_50\", \"count_500\", \"streak_14\", "
            "\"streak_3\", \"streak_7\"]}");
}

TEST(MilestonesState, LoadNeverFails) {
  core::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::set<std::string> want;
  };
  // Content of the wrong shape gives an empty set instead of an error. What can be walked through
  // is taken element by element, so a text yields its characters and other values their text form:
  // true becomes "True" and null becomes "None".
  const std::vector<Case> cases = {
      {"invalid json", "{\"achieved\": [", {}},
      {"list at top", "[\"streak_3\"]", {}},
      {"null", "{\"achieved\": null}", {}},
      {"number", "{\"achieved\": 5}", {}},
      {"no key", "{\"other\": [\"streak_3\"]}", {}},
      {"not utf-8", "{\"achieved\": [\"\xff\"]}", {}},
      {"text gives its characters", "{\"achieved\": \"ab\"}", {"a", "b"}},
      {"non-text elements in text form", "{\"achieved\": [\"streak_3\", 7, true, null]}",
       {"streak_3", "7", "True", "None"}},
      {"duplicates", "{\"achieved\": [\"count_10\", \"count_10\"]}", {"count_10"}},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.write(std::string(c.name) + ".json", c.content);
    EXPECT_EQ(ms::load_achieved(p), c.want) << c.name;
  }
  EXPECT_TRUE(ms::load_achieved(dir / "missing.json").empty());
  EXPECT_TRUE(ms::load_achieved("").empty());
  EXPECT_TRUE(ms::load_achieved(dir.path()).empty());  // a folder
}

TEST(MilestonesState, BlankPathAndFailedSave) {
  EXPECT_FALSE(ms::state_exists(""));
  ms::save_achieved("", {"streak_3"});  // nothing happens

  core::TempDir dir;
  // An ordinary file stands where the path needs a folder, so creating the folders must fail.
  const fs::path blocker = dir.write("file", "x");
  // The save with the blank path ran before the capture, so the warnings counted below belong to
  // the two failing saves.
  core::log::ScopedCapture cap("orvel.milestones");
  EXPECT_NO_THROW(ms::save_achieved(blocker / "sub" / "milestones.json", {"streak_3"}));
  // A folder that is not empty takes the place of the state file, so this time the folders are
  // there and the writing itself fails.
  fs::create_directories(dir / "taken.json" / "inside");
  EXPECT_NO_THROW(ms::save_achieved(dir / "taken.json", {"streak_3"}));
  const auto warnings = cap->messages_at(core::log::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  // Only the start is compared, because the error number and its text depend on the platform.
  EXPECT_THAT(warnings[0], ::testing::StartsWith("milestones: не сохранил состояние: [Errno"));
  EXPECT_THAT(warnings[1], ::testing::StartsWith("milestones: не сохранил состояние: [Errno"));
  EXPECT_TRUE(ms::state_exists(dir / "taken.json"));  // something exists there
}

}  // namespace
