/*
 * Checks how a window title is turned into a profile map and how the send_enter setting is read
 * back from it. A title that matches no rule must give an empty map, and a missing title behaves
 * the same way.
 */
#include "core/dictation/app_profiles.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using core::match_profile;
using core::profile_send_enter;

TEST(AppProfiles, MatchByTitle) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<bool>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Chat — TELEGRAM", true},
      {"WhatsApp", true},
      {"Мой профиль — ВКонтакте", true},
      {"#general | Discord", true},
      {"Microsoft Teams", true},
      {"main.cpp - Visual Studio Code", false},
      {"project – VS Code", false},
      {"Cursor", false},
      {"cursorless notes", false},  // any containment counts
      {"PyCharm", false},
      {"Отчёт.docx — Word", false},
      {"Отчёт.docx - Word", std::nullopt},  // a hyphen is not the em dash
      {"Google Документы", false},
      {"Slack | notion export", true},      // first rule wins
      {"Notepad++", false},
      {"Firefox", std::nullopt},
  };
  for (const auto& [title, send_enter] : cases) {
    // The two checks together tell "no rule matched" (empty map, no value) from "a rule says
    // false" (filled map, false).
    auto profile = match_profile(title);
    EXPECT_EQ(profile_send_enter(profile), send_enter) << title.value_or("<none>");
    EXPECT_EQ(profile.empty(), !send_enter.has_value());
  }
}

TEST(AppProfiles, ResultIsAFreshMap) {
  auto first = match_profile("Telegram");
  // Changes the returned map, then asks again: a result shared between calls would show two
  // entries and send_enter false.
  first["send_enter"] = false;
  first["extra"] = true;
  auto second = match_profile("Telegram");
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(profile_send_enter(second), true);
}
