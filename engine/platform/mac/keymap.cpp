// keymap.cpp: the macOS key codes, modifier groups and flag constants that the settings'
// key names map to, and combination parsing.
#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "platform/mac_input.hpp"

namespace platform::mac {
namespace {

// Maps setting names to macOS key codes and modifier groups through small constant tables searched
// linearly. The group name, such as "alt", is the link between them: words and key codes lead to a
// group, and a group leads to its key codes and to the name of its flag constant. The flag's value
// is asked of the Quartz binding on each call. Combination parsing tries each piece as a modifier
// word first and as a base key second.
constexpr ModifierKey kModifierKeys[] = {
    {"right_option", 61, "alt"},  {"left_option", 58, "alt"},  {"right_command", 54, "cmd"},
    {"left_command", 55, "cmd"},  {"right_control", 62, "ctrl"}, {"left_control", 59, "ctrl"},
    {"fn", 63, "fn"},
};
constexpr std::pair<std::string_view, std::string_view> kFlagConstant[] = {
    {"alt", "kCGEventFlagMaskAlternate"}, {"cmd", "kCGEventFlagMaskCommand"},
    {"ctrl", "kCGEventFlagMaskControl"},  {"shift", "kCGEventFlagMaskShift"},
    {"fn", "kCGEventFlagMaskSecondaryFn"},
};
constexpr std::pair<std::string_view, std::string_view> kComboWords[] = {
    {"alt", "alt"},   {"option", "alt"}, {"opt", "alt"},    {"cmd", "cmd"},   {"command", "cmd"},
    {"win", "cmd"},   {"meta", "cmd"},   {"super", "cmd"},  {"ctrl", "ctrl"}, {"control", "ctrl"},
    {"shift", "shift"}, {"fn", "fn"},
};
// The codes follow key positions, not the alphabet or numeric order (5 is 23 but 6 is 22), so none
// can be computed from its neighbour.
constexpr std::pair<std::string_view, int> kBaseKeycode[] = {
    {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},  {"c", kKeyC},
    {"v", kKeyV},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31},
    {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46}, {"1", 18},
    {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25}, {"0", 29},
    {"esc", kKeyEscape}, {"escape", kKeyEscape}, {"space", 49}, {"tab", 48}, {"return", kKeyReturn},
    {"enter", kKeyReturn},
};
// Every modifier key by group (left and right), for telling which key holds a group's flag.
constexpr std::array<int, 2> kAltKeys{58, 61}, kCmdKeys{54, 55}, kCtrlKeys{59, 62}, kShiftKeys{56, 60};
constexpr std::array<int, 1> kFnKeys{63};
// The spans point into the constant arrays above, so what the lookups return stays valid for the
// whole run.
constexpr std::pair<std::string_view, std::span<const int>> kGroupKeys[] = {
    {"alt", kAltKeys}, {"cmd", kCmdKeys}, {"ctrl", kCtrlKeys}, {"shift", kShiftKeys}, {"fn", kFnKeys},
};

constexpr std::uint64_t kCommandFlagFallback = 0x100000;  // kCGEventFlagMaskCommand

}  // namespace

std::optional<ModifierKey> modifier_key(std::string_view name) {
  for (const auto& k : kModifierKeys)
    if (k.name == name) return k;
  return std::nullopt;
}

std::optional<std::string> group_of_word(std::string_view word) {
  for (const auto& [w, g] : kComboWords)
    if (w == word) return std::string(g);
  return std::nullopt;
}

std::optional<std::string_view> group_of_keycode(std::int64_t keycode) {
  for (const auto& [g, keys] : kGroupKeys)
    if (std::find(keys.begin(), keys.end(), keycode) != keys.end()) return g;
  return std::nullopt;
}

std::span<const int> keycodes_of_group(std::string_view group) {
  for (const auto& [g, keys] : kGroupKeys)
    if (g == group) return keys;
  return {};
}

// An unknown group and a missing constant both give 0. HotkeyTap reads 0 as "no flag to check" and
// then just flips the key's held state.
std::uint64_t flag_mask(Quartz& quartz, std::string_view group) {
  for (const auto& [g, name] : kFlagConstant)
    if (g == group) return static_cast<std::uint64_t>(quartz.constant(name).value_or(0));
  return 0;
}

// Falls back to a real bit instead of 0, because post_key_press takes a 0 mask to mean that no
// flags are set at all.
std::uint64_t command_flag(Quartz& quartz) {
  return static_cast<std::uint64_t>(quartz.constant("kCGEventFlagMaskCommand").value_or(kCommandFlagFallback));
}

Combo parse_combo(std::string_view combo) {
  std::string s;
  // Spaces go everywhere, even inside a piece, while other white space stays: "Cmd + V" becomes
  // "cmd+v" and gives group cmd with key code 9.
  for (char c : core::text::lower(combo))
    if (c != ' ') s.push_back(c);
  Combo out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t plus = std::min(s.find('+', pos), s.size());
    const std::string piece = s.substr(pos, plus - pos);
    // Advanced before the continue statements below; otherwise an empty piece or a modifier word
    // would loop forever.
    pos = plus + 1;
    if (piece.empty()) continue;
    if (auto g = group_of_word(piece)) {
      out.groups.insert(*g);
      continue;
    }
    // An unknown piece leaves the earlier key code in place, so "a+foo" still gives 0, the code of
    // a.
    for (const auto& [name, code] : kBaseKeycode)
      if (name == piece) out.keycode = code;
  }
  return out;
}

}  // namespace platform::mac
