// keys.cpp: the key-name table. Names follow the settings window's vocabulary; codes are
// the Windows virtual-key codes, which the simulated desktop uses as well.
#include "platform/keys.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

namespace platform {
namespace {

// Translates key, combination and mouse button names into Windows virtual-key codes and codes back
// into names. A name is first brought to one spelling, then an alias is swapped for its canonical
// name, then a table built once on first use is searched from the top. Combination parsing
// resolves each part through the throwing lookup, which itself wraps the non-throwing one, so
// aliases work there too. The questions about modifier group and extended keys are answered from
// fixed code lists without the table.
std::string _norm(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out;
  bool blank = false;
  for (std::size_t i = b; i < e; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      blank = true;
      continue;
    }
    // A run of blanks is only remembered and written as one space before the next visible
    // character, so "Page \t Up" becomes "page up".
    if (blank) out.push_back(' ');
    blank = false;
    // Bytes from 0x80 up are copied as they are, which keeps multi-byte UTF-8 characters intact.
    out.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
  }
  return out;
}

struct NamedKey {
  std::string_view name;
  std::initializer_list<int> match;
  int send;
  ModGroup group;
};

const std::vector<KeyDef>& _table() {
  static const std::vector<KeyDef> table = [] {
    const NamedKey named[] = {
        {"backspace", {vk::kBack}, vk::kBack, ModGroup::None},
        {"tab", {vk::kTab}, vk::kTab, ModGroup::None},
        {"enter", {vk::kReturn}, vk::kReturn, ModGroup::None},
        {"pause", {0x13}, 0x13, ModGroup::None},
        {"caps lock", {vk::kCapital}, vk::kCapital, ModGroup::None},
        {"esc", {vk::kEscape}, vk::kEscape, ModGroup::None},
        {"space", {vk::kSpace}, vk::kSpace, ModGroup::None},
        {"page up", {0x21}, 0x21, ModGroup::None},
        {"page down", {0x22}, 0x22, ModGroup::None},
        {"end", {0x23}, 0x23, ModGroup::None},
        {"home", {0x24}, 0x24, ModGroup::None},
        {"left", {0x25}, 0x25, ModGroup::None},
        {"up", {0x26}, 0x26, ModGroup::None},
        {"right", {0x27}, 0x27, ModGroup::None},
        {"down", {0x28}, 0x28, ModGroup::None},
        {"print screen", {0x2C}, 0x2C, ModGroup::None},
        {"insert", {0x2D}, 0x2D, ModGroup::None},
        {"delete", {0x2E}, 0x2E, ModGroup::None},
        {"menu", {0x5D}, 0x5D, ModGroup::None},
        {"num lock", {0x90}, 0x90, ModGroup::None},
        {"scroll lock", {0x91}, 0x91, ModGroup::None},
        {"shift", {vk::kShift, vk::kLShift, vk::kRShift}, vk::kShift, ModGroup::Shift},
        {"left shift", {vk::kLShift}, vk::kLShift, ModGroup::Shift},
        {"right shift", {vk::kRShift}, vk::kRShift, ModGroup::Shift},
        {"ctrl", {vk::kControl, vk::kLControl, vk::kRControl}, vk::kControl, ModGroup::Ctrl},
        {"left ctrl", {vk::kLControl}, vk::kLControl, ModGroup::Ctrl},
        {"right ctrl", {vk::kRControl}, vk::kRControl, ModGroup::Ctrl},
        {"alt", {vk::kMenu, vk::kLMenu, vk::kRMenu}, vk::kMenu, ModGroup::Alt},
        {"left alt", {vk::kLMenu}, vk::kLMenu, ModGroup::Alt},
        {"right alt", {vk::kRMenu}, vk::kRMenu, ModGroup::Alt},
        {"windows", {vk::kLWin, vk::kRWin}, vk::kLWin, ModGroup::Windows},
        {"left windows", {vk::kLWin}, vk::kLWin, ModGroup::Windows},
        {"right windows", {vk::kRWin}, vk::kRWin, ModGroup::Windows},
    };
    std::vector<KeyDef> t;
    // The rows are copied into owning strings and vectors because the braced lists in the local
    // array do not outlive this lambda.
    for (const auto& n : named) t.push_back({std::string(n.name), std::vector<int>(n.match), n.send, n.group});
    for (char c = 'a'; c <= 'z'; ++c) {
      const int code = 'A' + (c - 'a');
      t.push_back({std::string(1, c), {code}, code, ModGroup::None});
    }
    for (char c = '0'; c <= '9'; ++c) t.push_back({std::string(1, c), {int(c)}, int(c), ModGroup::None});
    // The codes run on without a gap: f1 is 0x6F + 1 = 0x70 and f24 is 0x6F + 24 = 0x87.
    for (int i = 1; i <= 24; ++i) t.push_back({"f" + std::to_string(i), {0x6F + i}, 0x6F + i, ModGroup::None});
    return t;
  }();
  return table;
}

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"escape", "esc"},          {"return", "enter"},          {"capslock", "caps lock"},
    {"control", "ctrl"},        {"left control", "left ctrl"}, {"right control", "right ctrl"},
    {"win", "windows"},         {"left win", "left windows"},  {"right win", "right windows"},
    {"del", "delete"},          {"ins", "insert"},             {"pgup", "page up"},
    {"pgdn", "page down"},      {"apps", "menu"},              {"spacebar", "space"},
};

}  // namespace

// The alias loop does not stop at a hit. That is harmless as long as no canonical name is itself
// listed as an alias; keep it so when adding pairs. The result is a copy, so callers cannot alter
// the shared table.
std::optional<KeyDef> find_key(std::string_view name) {
  std::string n = _norm(name);
  for (const auto& [alias, canonical] : kAliases)
    if (n == alias) n = std::string(canonical);
  for (const auto& k : _table())
    if (k.name == n) return k;
  return std::nullopt;
}

KeyDef key_by_name(std::string_view name) {
  if (auto k = find_key(name)) return *k;
  throw UnknownKeyError("неизвестная клавиша: '" + std::string(name) + "'");
}

// The first row that sends the code wins, so table order matters: "windows" and "left windows"
// both send kLWin, and kLWin comes back as "windows". Matching is on send_vk alone, so kLShift
// gives "left shift" although "shift" matches it too.
std::string vk_name(int code) {
  for (const auto& k : _table())
    if (k.send_vk == code) return k.name;
  // Large enough for any 32-bit code: five characters of prefix, up to eight hex digits and the
  // terminator make 14.
  char buf[16];
  std::snprintf(buf, sizeof buf, "vk 0x%02X", static_cast<unsigned>(code));
  return buf;
}

ModGroup group_of_vk(int code) {
  switch (code) {
    case vk::kShift: case vk::kLShift: case vk::kRShift: return ModGroup::Shift;
    case vk::kControl: case vk::kLControl: case vk::kRControl: return ModGroup::Ctrl;
    case vk::kMenu: case vk::kLMenu: case vk::kRMenu: return ModGroup::Alt;
    case vk::kLWin: case vk::kRWin: return ModGroup::Windows;
    default: return ModGroup::None;
  }
}

// The range 0x21 to 0x28 covers page up, page down, end, home and the four arrows. The menu key
// (0x5D) and num lock (0x90) count as extended too, while the side-less kControl and kMenu do not.
bool is_extended_vk(int code) {
  return (code >= 0x21 && code <= 0x28) || code == 0x2D || code == 0x2E || code == vk::kRControl ||
         code == vk::kRMenu || code == vk::kLWin || code == vk::kRWin || code == 0x5D || code == 0x90;
}

std::vector<KeyDef> parse_combination(std::string_view combo) {
  std::vector<KeyDef> keys;
  std::size_t pos = 0;
  // The bound includes size() so that the last part is handled; find's npos is clamped to the
  // size, and pos then moves past it and ends the loop. "ctrl++z" yields ctrl and z. Order and
  // repeated keys are kept.
  while (pos <= combo.size()) {
    const std::size_t plus = std::min(combo.find('+', pos), combo.size());
    const std::string part = _norm(combo.substr(pos, plus - pos));
    if (!part.empty()) keys.push_back(key_by_name(part));
    pos = plus + 1;
  }
  if (keys.empty()) throw UnknownKeyError("пустое сочетание клавиш: '" + std::string(combo) + "'");
  return keys;
}

std::string mouse_button_by_name(std::string_view name) {
  const std::string n = _norm(name);
  if (n == "left" || n == "right" || n == "middle" || n == "x" || n == "x2") return n;
  if (n == "x1") return "x";
  throw UnknownKeyError("неизвестная кнопка мыши: '" + std::string(name) + "'");
}

}  // namespace platform
