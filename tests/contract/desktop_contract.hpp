// desktop_contract.hpp: the cases every implementation of the desktop facilities (platform/
// desktop.hpp, platform/hooks.hpp) passes, as typed test suites. An instantiation names an
// environment type:
//
//   struct Env {
//     platform::Services services();                                  // the facilities under test
//     platform::WindowHandle open_window(const std::string& title);  // a visible top-level window
//     void close_window(platform::WindowHandle hwnd);
//     void settle(platform::Keyboard& kb);  // injected input has reached the hook, handlers have run
//   };
//
// The simulated desktop runs them in the Linux tests (tests/contract/test_contract_sim.cpp),
// the Win32 implementation under Wine (tests/win32/test_contract_win32.cpp). The POSIX build
// has no desktop facilities: its loaders refuse (test_contract_posix.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/keys.hpp"

namespace contract {

/// Waits for what a system does on its own threads (focus changes): checks every 5 ms.
template <typename F>
bool eventually(F done, double timeout_s = 2.0) {
  // The steady clock keeps the limit unaffected by changes of the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done()) {
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // 0, and a success found after the last sleep still counts.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- clipboard ---------------------------------------------------------------------------------

template <typename Env>
class ClipboardContract : public ::testing::Test {
 protected:
  // Declared before the facility because members are initialised in order and the next initialiser
  // calls env.services(). It is likewise destroyed last.
  Env env;
  std::shared_ptr<platform::Clipboard> clip = platform::load(env.services().clipboard, "clipboard");
};
TYPED_TEST_SUITE_P(ClipboardContract);

TYPED_TEST_P(ClipboardContract, TextComesBackAsItWasPut) {
  // The texts cover UTF-8 characters of one to four bytes, and the emoji and the clef need
  // surrogate pairs in UTF-16. Mixed "\n" and "\r\n" must not be normalised, and a single space
  // must not be taken for empty.
  const std::string texts[] = {"plain", "Привет, мир", "эмодзи 😀 и 𝄞", "строка 1\nстрока 2\r\n\tконец", " "};
  for (const bool transient : {false, true}) {
    for (const std::string& text : texts) {
      this->clip->set_text(text, transient);
      EXPECT_EQ(this->clip->get_text(), text) << (transient ? "transient" : "kept");
    }
  }
}

TYPED_TEST_P(ClipboardContract, EmptyTextEmptiesTheClipboard) {
  // Text is put first so that the empty result proves the clipboard was emptied, not that it was
  // empty from the start.
  this->clip->set_text("что-то", false);
  this->clip->set_text("", false);
  EXPECT_EQ(this->clip->get_text(), "");
}

REGISTER_TYPED_TEST_SUITE_P(ClipboardContract, TextComesBackAsItWasPut, EmptyTextEmptiesTheClipboard);

// ---- window functions --------------------------------------------------------------------------

template <typename Env>
class WindowContract : public ::testing::Test {
 protected:
  Env env;
  std::shared_ptr<platform::WindowFunctions> win = platform::load(env.services().windows, "windows");
};
// Nothing runs from this header alone: the tests exist once an instantiation supplies an Env type.
TYPED_TEST_SUITE_P(WindowContract);

TYPED_TEST_P(WindowContract, TitleComesBackInUtf8) {
  for (const std::string title : {"Notes", "Заметки — черновик", "😀 𝄞"}) {
    const platform::WindowHandle h = this->env.open_window(title);
    // Stops the test here, as each later check would be about handle 0.
    ASSERT_NE(h, 0);
    EXPECT_TRUE(this->win->is_window(h));
    EXPECT_EQ(this->win->window_text(h), title);
    this->env.close_window(h);
  }
}

TYPED_TEST_P(WindowContract, AClosedWindowIsNoWindow) {
  const platform::WindowHandle h = this->env.open_window("закрою");
  this->env.close_window(h);
  // A window may be destroyed a little after the request, so this polls; handle 0 is never a
  // window and is checked at once.
  EXPECT_TRUE(eventually([&] { return !this->win->is_window(h); }));
  EXPECT_FALSE(this->win->is_window(0));
}

TYPED_TEST_P(WindowContract, TheForegroundFollowsSetForegroundWindow) {
  const platform::WindowHandle a = this->env.open_window("первое");
  const platform::WindowHandle b = this->env.open_window("второе");
  // The return to `a` matters: it shows that a window which has already been in front and lost its
  // place can be brought back.
  for (const platform::WindowHandle h : {a, b, a}) {
    this->win->set_foreground_window(h);
    EXPECT_TRUE(eventually([&] { return this->win->foreground_window() == h; })) << h;
  }
  this->env.close_window(a);
  this->env.close_window(b);
}

REGISTER_TYPED_TEST_SUITE_P(WindowContract, TitleComesBackInUtf8, AClosedWindowIsNoWindow,
                            TheForegroundFollowsSetForegroundWindow);

// ---- keyboard ----------------------------------------------------------------------------------

template <typename Env>
class KeyboardContract : public ::testing::Test {
 protected:
  Env env;
  std::shared_ptr<platform::Keyboard> kb = platform::load(env.services().keyboard, "keyboard");

  // Sends one event and returns only after settle, so a test can look at what its handler recorded
  // straight away.
  void send(int vk, bool down) {
    const platform::KeyInput in{vk, 0, down ? 0u : platform::kKeyEventKeyUp};
    kb->send_input(std::span(&in, 1));
    env.settle(*kb);
  }
};
TYPED_TEST_SUITE_P(KeyboardContract);

// Five events are sent and three are seen: the repeated down is delivered as a second "down*", and
// the pair after unhook is not delivered. The star marks an event reported as injected.
TYPED_TEST_P(KeyboardContract, AHookSeesInjectedDownsAndUpsInOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  const auto h = this->kb->hook_key("f9", [&](const platform::KeyEvent& e) {
    // The handler may run on another thread than the test, so the list is guarded on both sides.
    std::lock_guard lock(mu);
    seen.push_back(e.event_type + (e.injected ? "*" : ""));
  }, false);
  const int vk = platform::key_by_name("f9").send_vk;
  this->send(vk, true);
  this->send(vk, true);  // auto-repeat
  this->send(vk, false);
  this->kb->unhook(h);
  this->send(vk, true);  // after unhook: not seen
  this->send(vk, false);
  // Taken only after the last send. Held earlier, it would block the handler while settle waits
  // for that handler to finish.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"down*", "down*", "up*"}));
}

// The hook swallows the key, so the rest of the system need not learn that it is down. is_pressed
// must therefore answer from what the hook saw: false, true after the down, false after the up.
TYPED_TEST_P(KeyboardContract, ASuppressedKeyIsStillHeldAsFarAsTheHookSaw) {
  int events = 0;
  const auto h = this->kb->hook_key("f10", [&](const platform::KeyEvent&) { ++events; }, true);
  const int vk = platform::key_by_name("f10").send_vk;
  EXPECT_FALSE(this->kb->is_pressed("f10"));
  this->send(vk, true);
  EXPECT_TRUE(this->kb->is_pressed("f10"));
  this->send(vk, false);
  EXPECT_FALSE(this->kb->is_pressed("f10"));
  this->kb->unhook(h);
  // Suppression keeps the key from others, not from its own handler: one down and one up make 2.
  EXPECT_EQ(events, 2);
}

// The count stays at 1 after both later sends. The lone "f11" also shows that the first send
// released ctrl and shift, for if they were still held it would complete the combination again.
TYPED_TEST_P(KeyboardContract, AHotkeyRunsOnceWhenItsCombinationCompletes) {
  int runs = 0;
  const auto h = this->kb->add_hotkey("ctrl+shift+f11", [&] { ++runs; });
  this->kb->send("ctrl+shift+f11");
  this->env.settle(*this->kb);
  EXPECT_EQ(runs, 1);
  this->kb->send("f11");  // the key alone is not the combination
  this->env.settle(*this->kb);
  EXPECT_EQ(runs, 1);
  this->kb->remove_hotkey(h);
  // Sends the full combination once more, so an unchanged count can only come from the removal.
  this->kb->send("ctrl+shift+f11");
  this->env.settle(*this->kb);
  EXPECT_EQ(runs, 1);
}

// One unknown part is enough to refuse a whole combination, even though "ctrl" is known. Names and
// handles fail with different exception types, so a caller can tell them apart.
TYPED_TEST_P(KeyboardContract, UnknownNamesAndHandlesAreRefused) {
  EXPECT_THROW(this->kb->hook_key("no such key", [](const platform::KeyEvent&) {}, false), platform::UnknownKeyError);
  EXPECT_THROW(this->kb->add_hotkey("ctrl+nokey", [] {}), platform::UnknownKeyError);
  EXPECT_THROW(this->kb->is_pressed("nokey"), platform::UnknownKeyError);
  EXPECT_THROW(this->kb->send("ctrl+nokey"), platform::UnknownKeyError);
  EXPECT_THROW(this->kb->unhook(987654321), platform::UnknownHandleError);
  EXPECT_THROW(this->kb->remove_hotkey(987654321), platform::UnknownHandleError);
}

// GoogleTest needs each test of the suite named here and reports one that is defined but left out,
// so a new test must be added to this list.
REGISTER_TYPED_TEST_SUITE_P(KeyboardContract, AHookSeesInjectedDownsAndUpsInOrder,
                            ASuppressedKeyIsStillHeldAsFarAsTheHookSaw, AHotkeyRunsOnceWhenItsCombinationCompletes,
                            UnknownNamesAndHandlesAreRefused);

}  // namespace contract
