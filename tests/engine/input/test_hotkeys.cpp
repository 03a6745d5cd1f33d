// Global hotkeys on the simulated desktop (Windows rules) and on a fake Quartz (macOS).
#include "core/input/hotkeys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "core/input/detail/hotkey_specs.hpp"
#include "platform/sim/desktop.hpp"
#include "support/fake_mac.hpp"
#include "support/latch.hpp"
#include "support/hotkey_cases.hpp"

namespace {

using core::Hotkeys;
using core::HotkeysCfg;

// Lets the shared table of hotkey cases drive the simulated desktop. The flag chooses whether
// events are delivered on threads of their own.
class SimRig : public hotkey_cases::Rig {
 public:
  explicit SimRig(bool threaded) : desk(threaded) {}
  platform::Services services() override { return desk.services(); }
  void key(const std::string& name, bool down) override { down ? desk.key_down(name) : desk.key_up(name); }
  void button(const std::string& name, bool down) override { down ? desk.mouse_down(name) : desk.mouse_up(name); }
  // With event threads the callbacks can lag behind the key calls, so both queues are drained
  // before the recorded calls are compared.
  void settle() override {
    desk.keyboard()->drain();
    desk.mouse()->drain();
  }
  platform::sim::Desktop desk;
};

TEST(HotkeysEvents, TableOnSimulatedDesktop) {
  for (bool threaded : {false, true}) {
    for (const auto& c : hotkey_cases::cases()) {
      SCOPED_TRACE(c.name + (threaded ? " (event threads)" : ""));
      // A new rig for every case and mode, so no held key or leftover hook passes from one case to
      // the next.
      SimRig rig(threaded);
      core::log::ScopedCapture cap("orvel.hotkeys");
      EXPECT_EQ(hotkey_cases::run(rig, c), c.expect);
      // A throwing callback must not change the sequence of calls checked above. It must also
      // leave a log message that names the callback and the error.
      if (!c.throw_in.empty()) {
        EXPECT_TRUE(cap->contains("hotkeys: ошибка в колбэке on_ptt_down: сбой в ptt_down"));
        bool traced = false;
        // The last ERROR record decides the result; its exc_text has to carry the exception's own
        // message, not just the log line.
        for (const auto& r : cap->records())
          if (r.level == core::log::ERROR) traced = r.exc_text.find("сбой в ptt_down") != std::string::npos;
        EXPECT_TRUE(traced);
      }
    }
  }
}

TEST(HotkeysSpecs, MouseButtonFromSpec) {
  // Two different empty results: no value means the text is not a mouse spec at all, while an
  // empty string means the prefix is there but no button follows it. Case and outer spaces do not
  // matter.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"mouse:x2", "x2"}, {"  MOUSE:X2 ", "x2"}, {"mouse:", ""}, {"caps lock", std::nullopt},
      {"", std::nullopt}, {"mouse", std::nullopt}, {"xmouse:x", std::nullopt},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(core::detail::mouse_button_from_spec(in), want) << in;
}

TEST(HotkeysSpecs, ComboTokens) {
  using V = std::vector<std::string>;
  // No value means the text is not a combination, which takes at least two different keys:
  // "shift+shift" shrinks to one and is refused. Repeats go before the limit of three is applied,
  // so "a+b+a+c" gives a, b, c without a warning.
  const std::vector<std::pair<std::string, std::optional<V>>> table = {
      {"shift+alt", V{"shift", "alt"}},
      {" Shift + ALT ", V{"shift", "alt"}},
      {"shift++alt", V{"shift", "alt"}},
      {"shift+shift", std::nullopt},
      {"caps lock", std::nullopt},
      {"ctrl+alt+shift+f1", V{"ctrl", "alt", "shift"}},
      {"mouse:x2", std::nullopt},
      {"", std::nullopt},
      {"ctrl+Left Windows", V{"ctrl", "left windows"}},
      {"a+b+a+c", V{"a", "b", "c"}},
  };
  core::log::ScopedCapture cap("orvel.hotkeys");
  for (const auto& [in, want] : table) EXPECT_EQ(core::detail::combo_tokens(in), want) << in;
  // The whole list is compared, so the four-key row must warn exactly once and the other rows not
  // at all.
  EXPECT_EQ(cap->messages_at(core::log::WARNING),
            std::vector<std::string>{"hotkeys: PTT-сочетание 'ctrl+alt+shift+f1' длиннее 3 клавиш — беру первые 3"});
}

struct HotkeysSim : ::testing::Test {
  // Declared first, so the Windows setting is in place before the other members are built and is
  // restored only after they are destroyed.
  core::ScopedOs os{core::Os::Windows};
  platform::sim::Desktop desk;
  HotkeysCfg cfg;
  hotkey_cases::Calls calls;
  core::log::ScopedCapture cap{"orvel.hotkeys"};

  // Takes cfg as it stands at the call, so tests set its fields first. The tests hold the result
  // in a local variable, which is destroyed before the desktop and the call recorder it works
  // with.
  std::unique_ptr<Hotkeys> make(std::string modifier = "alt", Hotkeys::TransformHotkeys transforms = {},
                                bool with_paste = true) {
    core::HotkeysSetup setup = calls.setup(cfg, std::move(modifier), std::move(transforms), desk.services());
    // Clears both paste callbacks while their combinations stay in cfg, which is the case of a
    // configured key with nothing to call.
    if (!with_paste) setup.on_paste_last = setup.on_paste_raw = nullptr;
    return std::make_unique<Hotkeys>(std::move(setup));
  }
  std::vector<std::string> infos() { return cap->messages_at(core::log::INFO); }
};

TEST_F(HotkeysSim, DefaultStartLogsTheInfoLine) {
  auto hk = make();
  hk->start();
  EXPECT_EQ(infos(), std::vector<std::string>{"hotkeys: PTT=caps lock (suppress=True), cancel=esc, "
                                              "paste_last=alt+shift+z, paste_raw=alt+shift+x, "
                                              "command=alt+caps lock, трансформов=0"});
  hk->stop();
}

TEST_F(HotkeysSim, InfoLineVariants) {
  struct Row {
    std::string ptt, paste_last, modifier;
    bool with_paste;
    bool suppress;
    Hotkeys::TransformHotkeys transforms;
    std::string want;
  };
  // The line shows settings as well as results. An empty paste_last is a dash, but a missing
  // callback leaves the combination in the line. Transforms are counted once registered: of a, b
  // and c, b is blank and c names an unknown key, which leaves 1. The four-key push-to-talk is
  // shown in full but counted as 3 keys.
  const std::vector<Row> rows = {
      {"caps lock", "", "alt", true, true, {},
       "hotkeys: PTT=caps lock (suppress=True), cancel=esc, paste_last=—, paste_raw=alt+shift+x, "
       "command=alt+caps lock, трансформов=0"},
      {"caps lock", "alt+shift+z", "alt", false, true, {},
       "hotkeys: PTT=caps lock (suppress=True), cancel=esc, paste_last=alt+shift+z, paste_raw=alt+shift+x, "
       "command=alt+caps lock, трансформов=0"},
      {"f13", "alt+shift+z", "", true, false, {{"a", "ctrl+alt+1"}, {"b", ""}, {"c", "ctrl+nokey"}},
       "hotkeys: PTT=f13 (suppress=False), cancel=esc, paste_last=alt+shift+z, paste_raw=alt+shift+x, "
       "command=—, трансформов=1"},
      {"alt+shift+ctrl+z", "alt+shift+z", "", true, true, {},
       "hotkeys: PTT=alt+shift+ctrl+z (сочетание 3 клавиш, suppress=True), cancel=esc, paste_last=alt+shift+z, "
       "paste_raw=alt+shift+x, command=—, трансформов=0"},
      {"mouse:x", "alt+shift+z", "alt", true, true, {},
       "hotkeys: PTT=mouse:x (мышь, suppress не поддерживается), cancel=esc, paste_last=alt+shift+z, "
       "paste_raw=alt+shift+x, command=alt+mouse:x, трансформов=0"},
  };
  // Gathered over all the rows and compared once at the end, so the rows that should not warn are
  // checked too.
  std::vector<std::string> warnings;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ptt);
    cap->clear();
    // Back to the defaults, so a row's values do not leak into the next one.
    cfg = HotkeysCfg{};
    cfg.push_to_talk = r.ptt;
    cfg.paste_last = r.paste_last;
    cfg.suppress_capslock = r.suppress;
    auto hk = make(r.modifier, r.transforms, r.with_paste);
    hk->start();
    EXPECT_EQ(infos(), std::vector<std::string>{r.want});
    for (const auto& w : cap->messages_at(core::log::WARNING)) warnings.push_back(w);
    hk->stop();
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "hotkeys: не зарегистрировал трансформ c (ctrl+nokey): неизвестная клавиша: 'nokey'",
                          "hotkeys: PTT-сочетание 'alt+shift+ctrl+z' длиннее 3 клавиш — беру первые 3"}));
}

TEST_F(HotkeysSim, PasteLastNotRegisteredWithoutCallback) {
  cfg.paste_last = "alt+shift+z";
  auto hk = make("alt", {}, /*with_paste=*/false);
  hk->start();
  // Presses the full combination in order, modifiers first. With the callback empty nothing may be
  // recorded, and nothing may try to call it.
  desk.key_down("alt"), desk.key_down("shift"), desk.tap("z"), desk.key_up("shift"), desk.key_up("alt");
  EXPECT_TRUE(calls.get().empty());
  hk->stop();
}

TEST_F(HotkeysSim, SuppressedCapsLockNeverSwitchesTheCase) {
  for (bool suppress : {true, false}) {
    SCOPED_TRACE(suppress);
    // Every round begins with the light off, so its state after one tap tells whether the press
    // got past the hook.
    desk.set_caps_lock(false);
    cfg.suppress_capslock = suppress;
    auto hk = make();
    hk->start();
    desk.tap("caps lock");
    EXPECT_EQ(desk.caps_lock_on(), !suppress);
    hk->stop();
  }
}

// f9 is tapped without its shift, so the chord is never complete. The window must then hold just
// the line break from enter: hooking the keys of a chord may not hold back other keys.
TEST_F(HotkeysSim, ChordKeysAreSuppressedOneByOne) {
  cfg.push_to_talk = "shift+f9";
  const auto w = desk.open_window("Блокнот");
  auto hk = make("");
  hk->start();
  desk.tap("f9");
  desk.tap("enter");  // not a chord key: reaches the window
  EXPECT_EQ(desk.text_of(w), "\n");
  hk->stop();
}

// The light is checked at both ends of the hotkeys' life: start switches it off and logs that, and
// stop does the same only if it finds the light on.
TEST_F(HotkeysSim, CapsLockForcedOffAtStartAndStop) {
  desk.set_caps_lock(true);
  auto hk = make();
  hk->start();
  EXPECT_FALSE(desk.caps_lock_on());
  EXPECT_TRUE(cap->contains("hotkeys: принудительно снят залипший CapsLock"));
  cap->clear();
  // Drops what start sent, so the check below sees only what stop sends.
  desk.clear_injected();
  hk->stop();
  EXPECT_TRUE(desk.injected().empty()) << "light off: nothing sent";
  EXPECT_TRUE(cap->messages().empty());
  // The hotkeys are already stopped here. A repeated stop still looks at the light and switches it
  // off.
  desk.set_caps_lock(true);
  hk->stop();
  EXPECT_FALSE(desk.caps_lock_on());
}

// A CapsLock press toggles, so sending one without knowing the state could switch the light on.
// When the read fails, start logs it, leaves the light as it is and carries on.
TEST_F(HotkeysSim, UnreadableCapsLockSendsNothing) {
  desk.set_caps_lock(true);
  desk.fail_key_state = true;
  auto hk = make();
  hk->start();
  EXPECT_TRUE(desk.caps_lock_on());
  EXPECT_TRUE(desk.injected().empty());
  EXPECT_TRUE(cap->contains("hotkeys: не удалось прочитать состояние CapsLock: "));
  hk->stop();
}

TEST_F(HotkeysSim, StopTwiceAndBeforeStart) {
  auto hk = make();
  // Lit before the first stop, which has no means to change it. The start that follows is what
  // switches it off.
  desk.set_caps_lock(true);
  hk->stop();  // before start: no facility, nothing to send through
  hk->start();
  hk->stop();
  hk->stop();
  EXPECT_FALSE(desk.caps_lock_on());
  // With no hook to swallow it, the tap reaches the desktop and the light comes on, and no
  // callback runs.
  desk.tap("caps lock");
  EXPECT_TRUE(desk.caps_lock_on()) << "no hook left";
  EXPECT_TRUE(calls.get().empty());
}

// The object goes out of scope without a call to stop, so its destructor has to remove the hooks.
// A hook left behind would call into freed memory.
TEST_F(HotkeysSim, DestroyingAStartedObjectRemovesItsHooks) {
  {
    auto hk = make();
    hk->start();
  }
  desk.tap("caps lock");
  desk.tap("esc");
  desk.keyboard()->drain();
  EXPECT_TRUE(calls.get().empty()) << "no hook calls into the destroyed object";
  EXPECT_TRUE(desk.caps_lock_on()) << "the suppressing hook is gone too";
}

TEST_F(HotkeysSim, TapPassthroughTogglesOnce) {
  struct Row {
    std::string ptt;
    bool suppress;
    bool toggles;
  };
  // The toggle depends on the push-to-talk key alone: CapsLock in any spelling toggles, with or
  // without suppression, and other keys, chords and mouse buttons do nothing.
  const std::vector<Row> rows = {
      {"caps lock", true, true}, {"  Caps Lock ", true, true}, {"caps lock", false, true},
      {"f13", true, false},      {"shift+alt", true, false},   {"mouse:x2", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ptt);
    desk.set_caps_lock(false);
    cfg.push_to_talk = r.ptt;
    cfg.suppress_capslock = r.suppress;
    auto hk = make();
    hk->start();
    hk->toggle_caps_passthrough();
    EXPECT_EQ(desk.caps_lock_on(), r.toggles);
    EXPECT_TRUE(calls.get().empty()) << "the synthetic press reaches no callback";
    // The toggle must leave the hook working. The light is put out first, so one real tap shows
    // both things: the callbacks run as one pair, and the light changes only when suppression is
    // off.
    if (r.toggles) {
      desk.set_caps_lock(false);
      desk.tap(r.ptt);  // the hook is back
      EXPECT_EQ(desk.caps_lock_on(), !r.suppress);
      EXPECT_EQ(calls.get(), (std::vector<std::string>{"ptt_down", "ptt_up"}));
    }
    hk->stop();
    // The recorder is shared by the rows, so it is emptied before the next one checks that it has
    // no calls.
    calls.seen.clear();
  }
}

TEST_F(HotkeysSim, TapPassthroughOnlyOnWindows) {
  auto hk = make();
  hk->start();
  // Started under Windows, with the system changed only now: the toggle has to look at the system
  // when it is called, not when the hotkeys start. CapsLock is the push-to-talk key here, so under
  // Windows the light would come on.
  core::ScopedOs linux_os(core::Os::Linux);
  hk->toggle_caps_passthrough();
  EXPECT_FALSE(desk.caps_lock_on());
  hk->stop();
}

// The toggle is asked for from another thread while the event thread is stuck in a callback. It
// must be queued and return at once, then run when the event thread is free.
TEST(HotkeysThreads, TapPassthroughRunsOnTheEventThread) {
  core::ScopedOs os(core::Os::Windows);
  platform::sim::Desktop desk(/*threaded_events=*/true);
  HotkeysCfg cfg;
  // in_handler tells the test that the event thread is inside the cancel callback; release lets it
  // out again.
  testsupport::Latch in_handler(1), release(1);
  std::thread::id cancel_thread;
  Hotkeys hk({.cfg = cfg,
              .on_ptt_down = [] {},
              .on_ptt_up = [] {},
              .on_cancel =
                  [&] {
                    cancel_thread = std::this_thread::get_id();
                    in_handler.count_down();
                    release.wait();
                  },
              .services = desk.services()});
  hk.start();
  desk.tap("esc");  // occupies the event thread until released
  in_handler.wait();
  std::thread timer([&] { hk.toggle_caps_passthrough(); });  // the orchestrator's timer thread
  // The event thread is released only further down, so a toggle that waited for it would hang this
  // join.
  timer.join();  // returned while the event thread is still busy
  EXPECT_FALSE(desk.caps_lock_on()) << "the toggle waits its turn on the event thread";
  release.count_down();
  // The queued toggle runs after the cancel callback returns, so the queue is drained before the
  // light is read.
  desk.keyboard()->drain();
  EXPECT_TRUE(desk.caps_lock_on());
  // Shows that the cancel callback really ran on a thread of its own; otherwise the wait above
  // would prove nothing.
  EXPECT_NE(cancel_thread, std::this_thread::get_id());
  desk.set_caps_lock(false);
  desk.tap("caps lock");
  desk.keyboard()->drain();
  EXPECT_FALSE(desk.caps_lock_on()) << "push-to-talk hooked again with suppression";
  hk.stop();
}

TEST_F(HotkeysSim, UnknownKeyNamesFallBackToDefaults) {
  struct Row {
    std::string field, value, warning;
    std::vector<std::string> press;  // keys tapped with the defaults in place
    std::vector<std::string> want;
  };
  // One unknown part spoils the whole value. "shift+hyper" does not shrink to shift: the default
  // CapsLock takes its place, and the extra tap on shift must add no call.
  const std::vector<Row> rows = {
      {"push_to_talk", "hyper",
       "hotkeys: push_to_talk='hyper' не распознан (неизвестная клавиша: 'hyper') — беру значение по умолчанию 'caps lock'",
       {"caps lock"}, {"ptt_down", "ptt_up"}},
      {"push_to_talk", "shift+hyper",
       "hotkeys: push_to_talk='shift+hyper' не распознан (неизвестная клавиша: 'hyper') — беру значение по умолчанию "
       "'caps lock'",
       {"caps lock", "shift"}, {"ptt_down", "ptt_up"}},
      {"push_to_talk", "mouse:x9",
       "hotkeys: push_to_talk='mouse:x9' не распознан (неизвестная кнопка мыши: 'x9') — беру значение по умолчанию "
       "'caps lock'",
       {"caps lock"}, {"ptt_down", "ptt_up"}},
      {"cancel", "escc",
       "hotkeys: cancel='escc' не распознан (неизвестная клавиша: 'escc') — беру значение по умолчанию 'esc'",
       {"esc"}, {"cancel"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    cap->clear();
    calls.seen.clear();
    cfg = HotkeysCfg{};
    (r.field == "cancel" ? cfg.cancel : cfg.push_to_talk) = r.value;
    auto hk = make("");
    // A mistyped name in the settings must not keep the hotkeys from starting; it costs one
    // warning and the default is used.
    ASSERT_NO_THROW(hk->start());
    EXPECT_EQ(cap->messages_at(core::log::WARNING), std::vector<std::string>{r.warning});
    for (const auto& k : r.press) desk.tap(k);
    EXPECT_EQ(calls.get(), r.want);
    // The default CapsLock is hooked with suppression, so the tap above must not have lit it.
    EXPECT_FALSE(desk.caps_lock_on());
    if (r.field == "push_to_talk") {
      // cfg still holds the unknown name, so callers that need the key really in use have to ask
      // for it here.
      EXPECT_EQ(hk->effective_push_to_talk(), "caps lock");
      hk->toggle_caps_passthrough();  // works on the default key that is in place
      EXPECT_TRUE(desk.caps_lock_on());
      desk.set_caps_lock(false);
    }
    hk->stop();
  }
}

TEST_F(HotkeysSim, UnknownPasteCombinationFallsBack) {
  cfg.paste_last = "alt+shift+жж";
  auto hk = make();
  hk->start();
  EXPECT_TRUE(cap->contains("hotkeys: paste_last='alt+shift+жж' не распознан"));
  // The comma after the value pins its end: the info line has to show the default that was put in
  // place, not the text from the settings.
  EXPECT_TRUE(cap->contains("paste_last=alt+shift+z,"));
  desk.key_down("alt"), desk.key_down("shift"), desk.tap("z"), desk.key_up("shift"), desk.key_up("alt");
  EXPECT_EQ(calls.get(), std::vector<std::string>{"paste_last"});
  hk->stop();
}

// Follows unavailable() through its states: false before a start, true after a start that found no
// facility, still true after a stop, and false after a start that succeeds.
TEST(HotkeysFacilities, MissingKeyboardOrMouseFacility) {
  core::ScopedOs os(core::Os::Windows);
  HotkeysCfg cfg;
  Hotkeys no_kb({.cfg = cfg, .on_ptt_down = [] {}, .on_ptt_up = [] {}, .on_cancel = [] {}, .services = {}});
  EXPECT_FALSE(no_kb.unavailable());  // nothing is known before a start
  EXPECT_THROW(no_kb.start(), core::HotkeysError);
  EXPECT_TRUE(no_kb.unavailable());
  no_kb.stop();
  EXPECT_TRUE(no_kb.unavailable());  // a stop does not make the system give hooks

  platform::sim::Desktop desk;
  auto services = desk.services();
  // Only the mouse is taken away. That fails a start whose push-to-talk is a mouse button, but not
  // the later one with the default keyboard settings, which gets the same services.
  services.mouse = nullptr;
  cfg.push_to_talk = "mouse:x2";
  Hotkeys no_mouse({.cfg = cfg, .on_ptt_down = [] {}, .on_ptt_up = [] {}, .on_cancel = [] {}, .services = services});
  try {
    no_mouse.start();
    FAIL() << "no error";
  } catch (const core::HotkeysError& e) {
    // The message has to speak of the mouse button, so the user is not told that the keyboard is
    // at fault.
    EXPECT_NE(std::string(e.what()).find("кнопку мыши"), std::string::npos);
  }
  EXPECT_TRUE(no_mouse.unavailable());
  no_mouse.stop();
  // A start that finds its facilities clears the mark.
  Hotkeys with_kb({.cfg = HotkeysCfg{}, .on_ptt_down = [] {}, .on_ptt_up = [] {}, .on_cancel = [] {}, .services = services});
  with_kb.start();
  EXPECT_FALSE(with_kb.unavailable());
  with_kb.stop();
  desk.tap("esc");  // cancel was never hooked, and stop cleared everything
}

// ---- macOS ------------------------------------------------------------------------------------

struct HotkeysMacTap : ::testing::Test {
  // First member, so the macOS setting outlasts hk, whose stop still runs under it.
  core::ScopedOs os{core::Os::MacOS};
  std::shared_ptr<fake_mac::Quartz> q = std::make_shared<fake_mac::Quartz>();
  HotkeysCfg cfg;
  hotkey_cases::Calls calls;
  core::log::ScopedCapture cap{"orvel.hotkeys"};
  // Kept in the fixture rather than in the test, so TearDown can stop it even when an assertion
  // ends the test early.
  std::unique_ptr<Hotkeys> hk;

  // Returns once the fake's loop runs or the tap has been refused, because the hotkeys work on
  // their own thread and events sent sooner could find no tap. A failed ASSERT here leaves only
  // this helper, not the calling test.
  void start(std::string modifier = "alt", Hotkeys::TransformHotkeys transforms = {}) {
    platform::Services s;
    // Copies the shared pointer, so these services keep the Quartz they were built with even after
    // a test puts a new one in q.
    s.quartz = [q = q] { return q; };
    hk = std::make_unique<Hotkeys>(calls.setup(cfg, std::move(modifier), std::move(transforms), s));
    hk->start();
    ASSERT_TRUE(q->wait_running_or_refused());
  }
  void TearDown() override {
    // hk is empty if the test never got as far as start. A second stop after the test's own is
    // allowed.
    if (hk) hk->stop();
  }
};

TEST_F(HotkeysMacTap, StartLineAndEventMask) {
  cfg.push_to_talk_mac = "RIGHT_COMMAND";
  start();
  EXPECT_EQ(cap->messages_at(core::log::INFO),
            std::vector<std::string>{"hotkeys(mac): PTT=right_command (keycode 54), cancel=53, combo=2, command=on"});
  // Bits 10 and 12, 1024 + 4096 = 5120. The match is exact, so listening to further event types
  // would fail here.
  EXPECT_EQ(q->mask(), (std::uint64_t{1} << 10) | (std::uint64_t{1} << 12));
  // A modifier key reports a change of flags, not a press: key code 54 with its flag set is down,
  // and the same code with the flag gone is up.
  q->flags(54, fake_mac::kCmd);
  q->flags(54, 0);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"ptt_down", "ptt_up"}));
  EXPECT_TRUE(hk->running());
  hk->stop();
  EXPECT_FALSE(hk->running());
}

TEST_F(HotkeysMacTap, UnknownPushToTalkFallsBackToRightOption) {
  cfg.push_to_talk_mac = "caps lock";
  start("");
  // The line keeps the name from the settings but shows key code 61, the one really in use. The
  // empty modifier word gives command=off.
  EXPECT_TRUE(cap->contains("hotkeys(mac): PTT=caps lock (keycode 61), cancel=53, combo=2, command=off"));
}

TEST_F(HotkeysMacTap, PushToTalkEvents) {
  struct Row {
    std::string name, ptt, modifier;
    std::vector<std::pair<int, std::uint64_t>> flags_events;
    std::vector<std::string> want;
  };
  using fake_mac::kAlt, fake_mac::kCmd;
  // The key code tells left from right and the flag tells down from up. Codes 58 and 61 share
  // kAlt, so in the third row 61 comes three times with the flag set and still gives one ptt_down;
  // {61, 0} gives the ptt_up. Command Mode is settled at the press: in the fourth row option is
  // let go midway and the end is still cmd_up.
  const std::vector<Row> rows = {
      {"right option press and release", "right_option", "", {{61, kAlt}, {61, 0}}, {"ptt_down", "ptt_up"}},
      {"left option alone does nothing", "right_option", "", {{58, kAlt}, {58, 0}}, {}},
      {"right option released while left still holds the flag", "right_option", "",
       {{58, kAlt}, {61, kAlt}, {61, kAlt}, {58, 0}, {61, kAlt}, {61, 0}}, {"ptt_down", "ptt_up"}},
      {"option held when right command goes down", "right_command", "alt",
       {{58, kAlt}, {54, kAlt | kCmd}, {58, kCmd}, {54, 0}}, {"cmd_down", "cmd_up"}},
      // The push-to-talk key's own flag is not the Command Mode modifier.
      {"right option push-to-talk with modifier alt", "right_option", "alt", {{61, kAlt}, {61, 0}},
       {"ptt_down", "ptt_up"}},
      {"left option held first with right option push-to-talk", "right_option", "alt",
       {{58, kAlt}, {61, kAlt}, {58, kAlt}, {61, 0}}, {"cmd_down", "cmd_up"}},
      {"unknown modifier word disables Command Mode", "right_command", "hyper",
       {{58, kAlt}, {54, kAlt | kCmd}, {54, kAlt}}, {"ptt_down", "ptt_up"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Replaced before start, which hands q to the services, so each row has a fake with no flags
    // or counts from the row before.
    q = std::make_shared<fake_mac::Quartz>();
    calls.seen.clear();
    cfg.push_to_talk_mac = r.ptt;
    start(r.modifier);
    for (const auto& [code, f] : r.flags_events) q->flags(code, f);
    EXPECT_EQ(calls.get(), r.want);
    hk->stop();
  }
}

TEST_F(HotkeysMacTap, CombinationsAndCancel) {
  cfg.cancel = "ctrl+esc";
  // t2 has a key the macOS side does not know. It is skipped with a log line, and t1 and t3 must
  // still work.
  start("alt", {{"t1", "alt+shift+z"}, {"t2", "f5"}, {"t3", "z"}});
  EXPECT_TRUE(cap->contains("hotkeys(mac): combo 'f5' (on_transform[t2]) не распознан — пропуск"));
  using fake_mac::kAlt, fake_mac::kShift, fake_mac::kCmd;
  // A combination needs its own modifiers but tolerates more: the extra kCmd does not stop
  // alt+shift+z, and plain "z" matches under any modifiers. One press can run several callbacks,
  // paste_last before the transforms.
  q->key(6, kAlt | kShift | kCmd);  // paste_last, t1 and t3 all match
  q->key(6, 0);                     // only "z"
  q->key(53, kAlt);                 // cancel whatever the modifiers
  q->key(53, 0);
  q->key(7, kAlt | kShift);         // paste_raw
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"paste_last", "transform:t1", "transform:t3", "transform:t3",
                                                   "cancel", "cancel", "paste_raw"}));
}

TEST_F(HotkeysMacTap, ThrowingCallbackAndTapReenable) {
  // The press is recorded and then throws. The release must still bring ptt_up, so an error in the
  // callback may not lose the fact that the key is held.
  calls.throw_in = "ptt_down";
  start("");
  q->flags(61, fake_mac::kAlt);
  q->flags(61, 0);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"ptt_down", "ptt_up"}));
  EXPECT_TRUE(cap->contains("hotkeys: ошибка в колбэке on_ptt_down: сбой в ptt_down"));
  // Counted beforehand, so the check measures only the enabling that answers the notice and not
  // any done by start.
  const int before = q->enables;
  q->emit(-2, 0, 0);  // the system's notice that it disabled the tap
  EXPECT_EQ(q->enables, before + 1);
}

// The refusal happens on the hotkey thread, so start does not throw. It shows as running() being
// false and a single ERROR in the log, and stop must cope with it.
TEST_F(HotkeysMacTap, TapRefused) {
  q->refuse_tap = true;
  start();
  EXPECT_FALSE(hk->running());  // no tap: the diagnostic report must not show hooks
  hk->stop();
  EXPECT_EQ(cap->messages_at(core::log::ERROR).size(), 1u);
  EXPECT_TRUE(cap->contains("hotkeys(mac): CGEventTap не создан"));
  EXPECT_TRUE(calls.get().empty());
}

// Stopping during a hold disables the tap once and makes up no release: a caller that waits for
// ptt_up has to end the recording itself.
TEST_F(HotkeysMacTap, StopWhileHeldSendsNoUp) {
  start("");
  q->flags(61, fake_mac::kAlt);
  hk->stop();
  EXPECT_EQ(calls.get(), std::vector<std::string>{"ptt_down"});
  EXPECT_EQ(q->disables, 1);
}

// Like the real run loop, ignores a stop that arrives before it runs; the tap is only created
// once the test allows it, so the stop can come first.
class LateLoopQuartz : public fake_mac::Quartz {
 public:
  std::uintptr_t tap_create(std::uint64_t mask, TapCallback cb) override {
    {
      // The wait has a scope of its own, so m_ is free again before the base class creates the
      // tap.
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return tap_allowed_; });
    }
    return fake_mac::Quartz::tap_create(mask, std::move(cb));
  }
  void run_loop_run() override {
    std::unique_lock lock(m_);
    // From here on a stop counts. The flag falls again only when the loop ends, which is what
    // looping() reports to the test.
    looping_ = true;
    cv_.wait(lock, [this] { return loop_stopped_; });
    looping_ = false;
  }
  void run_loop_stop(std::uintptr_t) override {
    std::lock_guard lock(m_);
    // An early stop is dropped without a trace. Remembering it would let the loop end by itself
    // and hide the very case under test.
    if (!looping_) return;
    loop_stopped_ = true;
    cv_.notify_all();
  }
  void allow_tap() {
    std::lock_guard lock(m_);
    tap_allowed_ = true;
    cv_.notify_all();
  }
  bool looping() {
    std::lock_guard lock(m_);
    return looping_;
  }
  /// Ends a loop that is still running, so a test that fails does not hang.
  void end_loop() {
    std::lock_guard lock(m_);
    loop_stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool tap_allowed_ = false, looping_ = false, loop_stopped_ = false;
};

// The hotkey thread is held inside tap_create, so stop comes before any loop exists and its
// request to the loop is lost. The thread must notice the stop by itself once the tap is allowed.
TEST(HotkeysMacStop, AStopBeforeTheLoopRunsStillEndsTheHotkeyThread) {
  core::ScopedOs os(core::Os::MacOS);
  auto q = std::make_shared<LateLoopQuartz>();
  HotkeysCfg cfg;
  platform::Services s;
  s.quartz = [q] { return q; };
  Hotkeys hk({.cfg = cfg, .on_ptt_down = [] {}, .on_ptt_up = [] {}, .on_cancel = [] {}, .services = s});
  // Captures from WARNING up, so the info line of a start cannot satisfy the wait for one record.
  core::log::ScopedCapture cap("orvel.hotkeys", core::log::WARNING);
  hk.start();
  std::atomic<bool> stopped{false};
  // stop blocks until the hotkey thread ends, and that thread waits for allow_tap, so it needs a
  // thread of its own here.
  std::thread stopper([&] {
    hk.stop();
    stopped = true;
  });
  // The stop has been asked for while the thread has not reached its loop: after a second of
  // waiting for the thread, the stop says so.
  EXPECT_TRUE(cap->wait_for_count(1, 30.0)) << "the stop never waited for the hotkey thread";
  EXPECT_TRUE(cap->contains("hotkeys(mac): поток хоткеев не остановился за 1 с — жду его"));
  q->allow_tap();
  // Waits at most about 5 s (1000 times 5 ms) instead of joining at once, so a stop that never
  // returns fails the test rather than hanging it.
  for (int i = 0; i < 1000 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before end_loop, which ends a running loop itself and would hide the failure.
  const bool looping_after_stop = q->looping();
  q->end_loop();
  stopper.join();
  EXPECT_TRUE(stopped);
  // stop returned only once the thread had ended: no run loop is left running.
  EXPECT_FALSE(looping_after_stop);
  EXPECT_FALSE(hk.running());
}

TEST(HotkeysMacFacility, MissingQuartz) {
  core::ScopedOs os(core::Os::MacOS);
  HotkeysCfg cfg;
  Hotkeys hk({.cfg = cfg, .on_ptt_down = [] {}, .on_ptt_up = [] {}, .on_cancel = [] {}, .services = {}});
  // Without Quartz the error comes from start itself, on the caller's thread, unlike a refused
  // tap. The stop after it must cope with hotkeys that never ran.
  EXPECT_THROW(hk.start(), core::HotkeysError);
  hk.stop();
}

}  // namespace
