/*
 * Replays timed key presses and releases through the push-to-talk logic and checks the action and
 * hands-free flag after each step. A press starts recording; its release stops it, or discards it
 * when the press was short enough to be a tap. A second press soon after a tap starts hands-free
 * recording, which runs on after the release until another press stops it. Times are passed in as
 * plain seconds, so the scripts need no real clock, and each script starts from a fresh PttLogic.
 */
#include "core/dictation/ptt_logic.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using core::PttAction;
using core::PttLogic;
using core::PttLogicCfg;

namespace {

// One step of a script, with what must hold right after it. For a reset the time is unused in the
// call and the expected action is NONE, as reset returns none.
struct Event {
  char kind;  // 'd' down, 'u' up, 'r' reset
  double t;
  PttAction expected;
  bool handsfree_after = false;
};

void run_script(PttLogic& ptt, const std::vector<Event>& script, const std::string& name) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Event& e = script[i];
    PttAction got = PttAction::NONE;
    // Any kind other than 'd' or 'u' is run as a reset, so a mistyped letter would not be reported
    // as such.
    if (e.kind == 'd') got = ptt.on_down(e.t);
    else if (e.kind == 'u') got = ptt.on_up(e.t);
    else ptt.reset();
    EXPECT_EQ(core::to_string(got), core::to_string(e.expected)) << name << " step " << i << " t=" << e.t;
    // Checked at every step, since the action alone cannot tell a plain START from a hands-free
    // one.
    EXPECT_EQ(ptt.handsfree_active(), e.handsfree_after) << name << " step " << i;
  }
}

}  // namespace

TEST(PttLogic, DoubleTapScriptWithDefaults) {
  PttLogic ptt;
  // The first press lasts 0.10 s, under the 0.35 s threshold, so it is a tap. The next comes 0.30
  // s after the release, inside the 0.4 s window, and starts hands-free. The press at 25.00 stops
  // it, and its own release must do nothing.
  run_script(ptt,
             {{'d', 10.00, PttAction::START},
              {'u', 10.10, PttAction::DISCARD},
              {'d', 10.40, PttAction::START, true},
              {'u', 10.50, PttAction::NONE, true},
              {'d', 25.00, PttAction::STOP},
              {'u', 25.10, PttAction::NONE}},
             "worked sequence");
  EXPECT_EQ(ptt.inner_state(), PttLogic::Inner::IDLE);
}

TEST(PttLogic, Gestures) {
  struct Case {
    std::string name;
    PttLogicCfg cfg;
    std::vector<Event> script;
  };
  const PttLogicCfg defaults;
  // 0.25 and 0.5 are exact in binary, as are the times compared with them (2.25 - 2.0 and 3.5 -
  // 3.0). The edge cases thus test the comparison itself and not a rounding error, which 0.35 or
  // 0.4 could bring in.
  PttLogicCfg tap025 = defaults;
  tap025.tap_threshold_s = 0.25;
  PttLogicCfg win05 = defaults;
  win05.double_window_s = 0.5;
  // Without hands-free there is no tap to wait for: a press of only 0.05 s ends in STOP, and the
  // next press is an ordinary START.
  PttLogicCfg no_hf = defaults;
  no_hf.handsfree = false;
  const std::vector<Case> cases = {
      {"fresh key-up", defaults, {{'u', 1.0, PttAction::NONE}}},
      {"hold of exactly the threshold is no tap", tap025, {{'d', 2.0, PttAction::START}, {'u', 2.25, PttAction::STOP}}},
      {"hold under the threshold is a tap", tap025, {{'d', 2.0, PttAction::START}, {'u', 2.2, PttAction::DISCARD}}},
      {"second press at the window edge is a double tap", win05,
       {{'d', 2.9, PttAction::START}, {'u', 3.0, PttAction::DISCARD}, {'d', 3.5, PttAction::START, true}}},
      {"second press after the window is a plain hold", win05,
       {{'d', 2.9, PttAction::START}, {'u', 3.0, PttAction::DISCARD}, {'d', 3.75, PttAction::START},
        {'u', 4.75, PttAction::STOP}}},
      {"late press may itself be a tap", defaults,
       {{'d', 1.0, PttAction::START}, {'u', 1.1, PttAction::DISCARD}, {'d', 5.0, PttAction::START},
        {'u', 5.1, PttAction::DISCARD}}},
      {"second key-up in tap wait", defaults,
       {{'d', 1.0, PttAction::START}, {'u', 1.1, PttAction::DISCARD}, {'u', 1.2, PttAction::NONE},
        // the window still runs from the first release (1.1), not from the stray key-up
        {'d', 1.5, PttAction::START, true}}},
      {"auto-repeat while held", defaults,
       {{'d', 1.0, PttAction::START}, {'d', 1.03, PttAction::NONE}, {'d', 1.06, PttAction::NONE},
        {'u', 2.0, PttAction::STOP}}},
      {"hands-free off: short press is a stop", no_hf,
       {{'d', 1.0, PttAction::START}, {'u', 1.05, PttAction::STOP}, {'d', 1.2, PttAction::START}}},
      {"long second press still hands-free", defaults,
       {{'d', 1.0, PttAction::START}, {'u', 1.1, PttAction::DISCARD}, {'d', 1.3, PttAction::START, true},
        {'u', 4.3, PttAction::NONE, true}, {'d', 9.0, PttAction::STOP}}},
      {"repeats of the stopping press", defaults,
       {{'d', 1.0, PttAction::START}, {'u', 1.1, PttAction::DISCARD}, {'d', 1.3, PttAction::START, true},
        {'u', 1.4, PttAction::NONE, true}, {'d', 9.0, PttAction::STOP}, {'d', 9.03, PttAction::NONE},
        {'d', 9.06, PttAction::NONE}, {'u', 9.2, PttAction::NONE}, {'d', 12.0, PttAction::START}}},
      {"reset while held", defaults,
       {{'d', 1.0, PttAction::START}, {'r', 0, PttAction::NONE}, {'u', 2.0, PttAction::NONE},
        {'d', 3.0, PttAction::START}}},
      {"reset in tap wait forgets the tap", defaults,
       {{'d', 1.0, PttAction::START}, {'u', 1.1, PttAction::DISCARD}, {'r', 0, PttAction::NONE},
        {'d', 1.2, PttAction::START}}},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that no held key or pending tap leaks into the next script.
    PttLogic ptt(c.cfg);
    run_script(ptt, c.script, c.name);
  }
}

TEST(PttLogic, DefaultsAndText) {
  PttLogic ptt;
  // The scripts that use the defaults choose their times around these values, so changing one can
  // alter their outcome.
  EXPECT_TRUE(ptt.cfg.handsfree);
  EXPECT_DOUBLE_EQ(ptt.cfg.tap_threshold_s, 0.35);
  EXPECT_DOUBLE_EQ(ptt.cfg.double_window_s, 0.4);
  EXPECT_EQ(core::to_string(PttAction::NONE), "none");
  EXPECT_EQ(core::to_string(PttAction::START), "start");
  EXPECT_EQ(core::to_string(PttAction::STOP), "stop");
  EXPECT_EQ(core::to_string(PttAction::DISCARD), "discard");
}
