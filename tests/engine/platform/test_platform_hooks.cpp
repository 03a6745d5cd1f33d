// The hook facilities' key table, combination parsing, suppression and handle errors, on
// the simulated desktop.
#include <gtest/gtest.h>

#include "platform/hooks.hpp"
#include "platform/keys.hpp"
#include "platform/sim/desktop.hpp"

namespace {

TEST(PlatformKeys, NamesAndAliases) {
  struct Row {
    std::string name;
    int send_vk;
  };
  // Case, outer spaces and doubled inner spaces do not matter, and aliases share one code. Letters
  // and digits use their uppercase ASCII value as the virtual key code, so "z" gives 'Z'.
  const std::vector<Row> rows = {
      {"caps lock", 0x14}, {" Caps  Lock ", 0x14}, {"capslock", 0x14}, {"esc", 0x1B},  {"escape", 0x1B},
      {"f1", 0x70},        {"f24", 0x87},         {"left windows", 0x5B}, {"ctrl", 0x11}, {"control", 0x11},
      {"z", 'Z'},          {"7", '7'},            {"page down", 0x22},    {"right alt", 0xA5},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::key_by_name(r.name).send_vk, r.send_vk) << r.name;
  // f25 lies one past the last function key accepted above; an unknown name must throw rather than
  // yield some default key.
  for (const char* bad : {"", "f25", "hyper", "капс", "left arrow"}) {
    EXPECT_THROW(platform::key_by_name(bad), platform::UnknownKeyError) << bad;
  }
}

TEST(PlatformKeys, Combinations) {
  // The empty part between the two pluses is dropped, so this gives three keys: alt, shift, z. A
  // text with no key left at all, such as "+", throws instead of returning an empty list.
  const auto keys = platform::parse_combination(" Alt + Shift++Z ");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "alt");
  EXPECT_EQ(keys[2].name, "z");
  EXPECT_THROW(platform::parse_combination(""), platform::UnknownKeyError);
  EXPECT_THROW(platform::parse_combination("+"), platform::UnknownKeyError);
  EXPECT_THROW(platform::parse_combination("ctrl+nokey"), platform::UnknownKeyError);
  EXPECT_EQ(platform::mouse_button_by_name("X1"), "x");
  EXPECT_THROW(platform::mouse_button_by_name(""), platform::UnknownKeyError);
}

TEST(PlatformHooks, SuppressionIsPerHookedKey) {
  platform::sim::Desktop desk;
  auto kb = desk.keyboard();
  const auto w = desk.open_window("Окно");
  std::vector<std::string> seen;
  // The last argument asks for suppression: the callback still sees both Enter events, but the
  // window gets no text. Tab is hooked without it, in the same keyboard, to show that the choice
  // belongs to each hook.
  const auto h = kb->hook_key("enter", [&](const platform::KeyEvent& e) { seen.push_back(e.event_type); }, true);
  kb->hook_key("tab", [&](const platform::KeyEvent& e) { seen.push_back("tab " + e.event_type); }, false);
  desk.tap("enter");
  desk.key_down("tab");
  EXPECT_EQ(seen, (std::vector<std::string>{"down", "up", "tab down"}));
  EXPECT_EQ(desk.text_of(w), "") << "the suppressed Enter never reached the window";
  // Tab was only pressed and not released, while the tap on Enter included its release.
  EXPECT_TRUE(kb->is_pressed("tab"));
  EXPECT_FALSE(kb->is_pressed("enter"));
  kb->unhook(h);
  // A handle is spent after its first removal, and the hotkey removal refuses it as well.
  EXPECT_THROW(kb->unhook(h), platform::UnknownHandleError);
  EXPECT_THROW(kb->remove_hotkey(h), platform::UnknownHandleError);
  // With the hook gone the same tap reaches the window, which shows that the suppression ended
  // with it.
  desk.tap("enter");
  EXPECT_EQ(desk.text_of(w), "\n");
}

TEST(PlatformHooks, SideLessNamesMatchEitherSide) {
  platform::sim::Desktop desk;
  auto kb = desk.keyboard();
  int fired = 0;
  kb->add_hotkey("ctrl+alt+k", [&] { ++fired; });
  // The hotkey names no sides, so right Ctrl with left Alt completes it. A query for "ctrl" is
  // equally loose, while "left ctrl" stays exact.
  desk.key_down("right ctrl"), desk.key_down("left alt"), desk.tap("k");
  EXPECT_TRUE(kb->is_pressed("ctrl"));
  EXPECT_FALSE(kb->is_pressed("left ctrl"));
  desk.key_up("left alt"), desk.key_up("right ctrl");
  desk.key_down("ctrl"), desk.tap("k"), desk.key_up("ctrl");  // alt missing
  EXPECT_EQ(fired, 1);
}

TEST(PlatformHooks, ChordSendingAndInjectedEventsReachTheHooks) {
  platform::sim::Desktop desk;
  auto kb = desk.keyboard();
  std::vector<std::string> seen;
  kb->hook_key("v", [&](const platform::KeyEvent& e) { seen.push_back(e.event_type + (e.injected ? "*" : "")); },
               false);
  kb->send("ctrl+v");
  // Keys go down in the written order and come up in reverse, so Ctrl is held around the whole
  // press of V.
  EXPECT_EQ(desk.injected(), (std::vector<std::string>{"down ctrl", "down v", "up v", "up ctrl"}));
  // The star marks an injected event: hooks see what send produces and can tell it from real
  // typing.
  EXPECT_EQ(seen, (std::vector<std::string>{"down*", "up*"}));
  EXPECT_TRUE(kb->wait_injected_seen(0));
  EXPECT_THROW(kb->send("ctrl+nokey"), platform::UnknownKeyError);
  // The count is still the four events of the first chord. The name is checked before anything
  // goes out, otherwise Ctrl would be left pressed.
  EXPECT_EQ(desk.injected().size(), 4u) << "nothing sent for a bad chord";
}

}  // namespace
