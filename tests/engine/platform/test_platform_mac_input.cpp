// The macOS keyboard over a fake Quartz binding: combination parsing, key presses and typed
// text, and the event tap on its own (what the hotkeys build on it is in input/test_hotkeys).
#include "platform/mac_input.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"
#include "support/fake_mac.hpp"

namespace {

namespace mac = platform::mac;

TEST(MacKeymap, ParseCombo) {
  struct Row {
    std::string in;
    std::set<std::string> groups;
    std::optional<int> code;
  };
  // Modifiers collapse into groups, so win, meta and super together give only cmd. The code is
  // empty when no key is named or, as with f5, the key has no code here. With several plain keys
  // the last wins: z+x gives 7, the code of x, not 6.
  const std::vector<Row> rows = {
      {"Alt + Shift + Z", {"alt", "shift"}, 6}, {"cmd+option+c", {"cmd", "alt"}, 8},
      {"win+meta+super", {"cmd"}, std::nullopt}, {"f5", {}, std::nullopt},
      {"z+x", {}, 7},                            {"ctrl+esc", {"ctrl"}, 53},
      {"", {}, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = mac::parse_combo(r.in);
    EXPECT_EQ(got.groups, r.groups) << r.in;
    EXPECT_EQ(got.keycode, r.code) << r.in;
  }
}

TEST(MacKeymap, FlagMasksFromTheBinding) {
  fake_mac::Quartz q;
  EXPECT_EQ(mac::flag_mask(q, "alt"), fake_mac::kAlt);
  // An unknown group gives an empty mask, not an error.
  EXPECT_EQ(mac::flag_mask(q, "hyper"), 0u);
  EXPECT_EQ(mac::command_flag(q), fake_mac::kCmd);

  // A binding without the constants: no group bit, Command's documented value.
  class Bare : public fake_mac::Quartz {
    // Simulates a binding that lacks the constants. Only Command has a fallback value; the other
    // groups then report no bit, so the two functions differ here on purpose.
    std::optional<std::int64_t> constant(std::string_view) override { return std::nullopt; }
  } bare;
  EXPECT_EQ(mac::flag_mask(bare, "alt"), 0u);
  EXPECT_EQ(mac::command_flag(bare), 0x100000u);
}

TEST(MacSyntheticKeys, PressesAndText) {
  fake_mac::Quartz q;
  mac::post_key_press(q, mac::kKeyV, fake_mac::kCmd);
  mac::post_key_press(q, mac::kKeyReturn);
  // Text is posted as one down and up pair per character. The emoji takes two UTF-16 units yet
  // must stay in one event, and the line break travels as a character, not as a press of Return.
  mac::post_text(q, "я😀\n");
  EXPECT_EQ(q.posted, (std::vector<std::string>{"down 9 flags=0x100000", "up 9 flags=0x100000", "down 36", "up 36",
                                                "char я", "char-up я", "char 😀", "char-up 😀", "char \n",
                                                "char-up \n"}));
}

// The handlers may add entries from a thread other than the one that reads them, so access goes
// through the mutex, and get returns a copy instead of a reference to the guarded vector.
struct Tapped {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Turns each callback into one line of text, so a test can compare the whole sequence. Both
// arguments are captured by reference and must stay alive while the tap runs.
mac::HotkeyTap::Handlers recording(Tapped& t, mac::HotkeyTap& tap) {
  return {[&t, &tap](const mac::HotkeyTap::Event& e) {
            const bool flags = e.kind == mac::HotkeyTap::Kind::FlagsChanged;
            // The held state is asked for inside the handler, so the tap must have updated it
            // before the call. Codes 58 and 61 are left and right Option; an entry can read "flags
            // 61 left-held right-held".
            t.add(std::string(flags ? "flags " : "key ") + std::to_string(e.keycode) +
                  (flags ? (tap.modifier_held(58) ? " left-held" : "") + std::string(tap.modifier_held(61) ? " right-held" : "")
                         : ""));
          },
          [&t](bool created) { t.add(created ? "started" : "refused"); }};
}

TEST(MacHotkeyTap, EventsHeldModifiersAndTheSystemsDisableNotice) {
  auto q = std::make_shared<fake_mac::Quartz>();
  mac::HotkeyTap tap;
  Tapped t;
  tap.start(q, recording(t, tap));
  // start returns no result, so the test waits for the outcome before it sends events.
  ASSERT_TRUE(q->wait_running_or_refused());
  EXPECT_TRUE(tap.running());
  // Both Option keys share one flag bit, so the flag alone cannot tell which side moved. While it
  // stays set, a repeated event for 61 flips that key: held, released, held again. Once the flag
  // is clear neither can be down, so an event naming only 58 releases 61 too.
  q->flags(58, fake_mac::kAlt);  // left Option down
  q->flags(61, fake_mac::kAlt);  // right Option down
  q->flags(61, fake_mac::kAlt);  // right Option up: left still holds the flag
  q->flags(61, fake_mac::kAlt);  // right Option down again
  q->flags(58, 0);               // the flag clear: both released
  q->key(6, fake_mac::kAlt);
  // Starting the tap may already have enabled it, so the check is for one more call than before,
  // not for a fixed total.
  const int enables = q->enables;
  q->emit(-2, 0, 0);  // the system disabled the tap: enabled again, no event
  EXPECT_EQ(q->enables, enables + 1);
  tap.stop();
  EXPECT_FALSE(tap.running());
  EXPECT_EQ(q->disables, 1);
  EXPECT_EQ(t.get(), (std::vector<std::string>{"started", "flags 58 left-held", "flags 61 left-held right-held",
                                               "flags 61 left-held", "flags 61 left-held right-held", "flags 58",
                                               "key 6"}));
}

TEST(MacHotkeyTap, ThrowingHandlerIsLoggedAndTheTapGoesOn) {
  core::log::ScopedCapture cap{"orvel.hotkeys"};
  auto q = std::make_shared<fake_mac::Quartz>();
  mac::HotkeyTap tap;
  int events = 0;
  // The exception from the first event must stay inside the tap: the second event still arrives
  // and the count reaches 2. The start callback is left empty, which start has to accept.
  tap.start(q, {[&events](const mac::HotkeyTap::Event&) {
                  if (++events == 1) throw std::runtime_error("сбой");
                },
                {}});
  ASSERT_TRUE(q->wait_running_or_refused());
  q->key(6);
  q->key(6);
  tap.stop();
  EXPECT_EQ(events, 2);
  EXPECT_TRUE(cap->contains("hotkeys(mac): ошибка в обработчике события: сбой"));
}

TEST(MacHotkeyTap, RefusedThenStartedAgain) {
  auto refusing = std::make_shared<fake_mac::Quartz>();
  refusing->refuse_tap = true;
  mac::HotkeyTap tap;
  Tapped t;
  tap.start(refusing, recording(t, tap));
  ASSERT_TRUE(refusing->wait_running_or_refused());
  // A refused start still has to be ended with stop, after which the same object can start again
  // with another binding.
  tap.stop();
  EXPECT_FALSE(tap.running());
  EXPECT_EQ(refusing->disables, 0);  // no tap to disable

  auto q = std::make_shared<fake_mac::Quartz>();
  tap.start(q, recording(t, tap));
  ASSERT_TRUE(q->wait_running_or_refused());
  q->key(53);
  EXPECT_TRUE(tap.running());
  tap.stop();
  tap.stop();  // a second stop does nothing
  EXPECT_EQ(q->disables, 1);
  // One log spans both runs: the refusal is reported through the same callback as the later
  // success, and no event comes from the refused run.
  EXPECT_EQ(t.get(), (std::vector<std::string>{"refused", "started", "key 53"}));
}

}  // namespace
