/*
 * Picks dictation overrides for a window by searching its lower-cased title for fixed substrings.
 * match_profile walks a static rule table in order and stops at the first hit; profile_send_enter
 * reads the value back out of the resulting map. A missing key means that no rule applied, which
 * is not the same as an explicit false.
 */
#include "core/dictation/app_profiles.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace core {

namespace {

struct Rule {
  std::vector<std::string_view> substrings;
  bool send_enter;
};

// Messengers first: a title that matches both rules gets Enter.
const std::vector<Rule>& builtin_rules() {
  // Substrings must be written in lower case, since the title is lowered before the search and the
  // comparison is exact.
  static const std::vector<Rule> rules = {
      {{"telegram", "whatsapp", "вконтакте", "discord", "slack", "microsoft teams"}, true},
      {{"visual studio code", "vs code", "cursor", "pycharm", "intellij", "webstorm", "sublime text", "notepad++",
        "\u2014 word", "google docs", "google документы", "obsidian", "notion"},
       false},
  };
  return rules;
}

}  // namespace

ProfileOverrides match_profile(const std::optional<std::string>& window_title) {
  std::string title = text::lower(window_title.value_or(""));
  if (title.empty()) return {};
  for (const Rule& rule : builtin_rules()) {
    for (std::string_view sub : rule.substrings) {
      if (title.find(sub) != std::string::npos) return {{"send_enter", rule.send_enter}};
    }
  }
  return {};
}

std::optional<bool> profile_send_enter(const ProfileOverrides& profile) {
  auto it = profile.find("send_enter");
  if (it == profile.end()) return std::nullopt;
  return std::get<bool>(it->second);
}

}  // namespace core
