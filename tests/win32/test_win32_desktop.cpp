// The real Win32 facilities under Wine: low-level hooks seeing injected input, suppression,
// the CapsLock passthrough, the event tables, clipboard paste with restore into a real edit
// control, typing with an astral character, and the clipboard-history marks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include "support/latch.hpp"
#include <mutex>
#include <thread>

#include "core/input/hotkeys.hpp"
#include "core/input/inserter.hpp"
#include "base/log.hpp"
#include "platform/win32/win32.hpp"
#include "support/edit_window.hpp"
#include "support/hotkey_cases.hpp"

#include <windows.h>

namespace {

using namespace std::chrono_literals;

/// Waits for something the system does on its own threads (input processing by a window),
/// where no latch can tell: checks every 5 ms, for at most `timeout_s`.
template <typename F>
bool eventually(F done, double timeout_s = 5.0) {
  // The condition is tried before the deadline is looked at, so one that already holds returns at
  // once, and even a zero timeout gives it one try.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<platform::Keyboard> keyboard() {
  return platform::load(platform::system_services().keyboard, "keyboard");
}
// The cast is unchecked: it holds only while system_services() supplies a Win32Mouse. The rig
// needs that type to read events_seen().
std::shared_ptr<platform::win32::Win32Mouse> mouse() {
  return std::static_pointer_cast<platform::win32::Win32Mouse>(
      platform::load(platform::system_services().mouse, "mouse"));
}

// The low bit of GetKeyState is the toggle state (the light), not whether the key is held down,
// which is the high bit.
bool caps_on() { return (GetKeyState(VK_CAPITAL) & 1) != 0; }

/// Sends one key through the facility and waits until its handlers have run.
void key(platform::Keyboard& kb, int vk, bool down) {
  kb.keybd_event(vk, 0, (down ? 0 : KEYEVENTF_KEYUP) | (platform::is_extended_vk(vk) ? KEYEVENTF_EXTENDEDKEY : 0));
  // The wait comes before the drain: drained too early, the queue could be empty because the hook
  // had not yet seen the event. A failed assertion leaves only this helper, so the calling test
  // goes on.
  ASSERT_TRUE(kb.wait_injected_seen(5.0)) << "the hook never saw the event";
  kb.drain();
}

// Lets the shared hotkey cases run on real input: keys go through the keyboard facility, mouse
// buttons straight through SendInput, and both return only after the handlers have been drained.
class Win32Rig : public hotkey_cases::Rig {
 public:
  platform::Services services() override { return platform::system_services(); }
  // The name is resolved to the virtual key to send; the leading :: is needed because this member
  // hides the free function key().
  void key(const std::string& name, bool down) override { ::key(*keyboard(), platform::key_by_name(name).send_vk, down); }
  void button(const std::string& name, bool down) override {
    auto m = mouse();
    // Read before sending, so that an event the hook sees at once still counts as new.
    const auto before = m->events_seen();
    INPUT in{};
    in.type = INPUT_MOUSE;
    // Both side buttons share the XDOWN and XUP flags, and mouseData tells them apart: "x" is
    // XBUTTON1, "x2" is XBUTTON2.
    if (name == "x" || name == "x2") {
      in.mi.dwFlags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
      in.mi.mouseData = name == "x2" ? XBUTTON2 : XBUTTON1;
    } else if (name == "middle") {
      in.mi.dwFlags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    }
    ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
    ASSERT_TRUE(eventually([&] { return m->events_seen() > before; })) << "the mouse hook never saw the button";
    m->drain();
  }
  void settle() override {
    keyboard()->drain();
    mouse()->drain();
  }
};

TEST(Win32Hooks, HookSeesInjectedKeys) {
  auto kb = keyboard();
  std::mutex mu;
  std::vector<std::string> seen;
  // Callbacks may run on another thread, hence the lock. Each entry is the event type plus "*"
  // when the event is flagged as injected, so a press sent by key() reads "down*".
  const auto h = kb->hook_key("f9", [&](const platform::KeyEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.event_type + (e.injected ? "*" : ""));
  }, false);
  key(*kb, VK_F9, true);
  key(*kb, VK_F9, true);  // auto-repeat
  key(*kb, VK_F9, false);
  kb->unhook(h);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"down*", "down*", "up*"}));
}

// Proves suppression in two halves: with the hook, a full press reaches the callback twice (down
// and up) and the toggle state stays; without it, the same press flips the state.
TEST(Win32Hooks, SuppressedCapsLockLeavesTheStateAlone) {
  auto kb = keyboard();
  const bool before = caps_on();
  int events = 0;
  const auto h = kb->hook_key("caps lock", [&](const platform::KeyEvent&) { ++events; }, true);
  key(*kb, VK_CAPITAL, true);
  key(*kb, VK_CAPITAL, false);
  kb->unhook(h);
  EXPECT_EQ(events, 2);
  EXPECT_EQ(caps_on(), before) << "a suppressed CapsLock switched the case";
  // The same press without a hook does switch it: the check above can see a change.
  key(*kb, VK_CAPITAL, true);
  key(*kb, VK_CAPITAL, false);
  ASSERT_TRUE(eventually([&] { return caps_on() != before; })) << "Wine reports no CapsLock toggle state";
  // A second press flips the state back, so the tests after this one find CapsLock as it was.
  key(*kb, VK_CAPITAL, true);
  key(*kb, VK_CAPITAL, false);
  EXPECT_TRUE(eventually([&] { return caps_on() == before; }, 1.0));
}

TEST(Win32Hooks, EventTables) {
  core::log::ScopedCapture quiet("orvel.hotkeys");  // the throwing-callback case logs its error
  Win32Rig rig;
  for (const auto& c : hotkey_cases::cases()) {
    SCOPED_TRACE(c.name);
    // Cases share one rig and the trace carries the case name, so a mismatch tells which table
    // failed while the rest still run.
    EXPECT_EQ(hotkey_cases::run(rig, c), c.expect);
  }
}

TEST(Win32Hooks, CapsLockPassthroughTogglesOnce) {
  core::HotkeysCfg cfg;
  // All the callbacks add to this one counter, so zero means that none of them ran. It is atomic
  // because they may be called off the test's thread.
  std::atomic<int> calls{0};
  auto count = [&] { ++calls; };
  core::Hotkeys hk({.cfg = cfg,
                    .on_ptt_down = count,
                    .on_ptt_up = count,
                    .on_cancel = count,
                    .on_paste_last = count,
                    .on_paste_raw = count,
                    .on_cmd_down = count,
                    .on_cmd_up = count,
                    .command_modifier = "alt",
                    .services = platform::system_services()});
  auto kb = keyboard();
  if (!caps_on()) {  // light it, so start has to force it off
    key(*kb, VK_CAPITAL, true);
    key(*kb, VK_CAPITAL, false);
  }
  hk.start();
  // Starting with CapsLock lit makes start() inject a press of its own; the light is checked only
  // once the hook has seen that event.
  ASSERT_TRUE(kb->wait_injected_seen(5.0));
  ASSERT_TRUE(eventually([] { return !caps_on(); }, 1.0)) << "start left CapsLock lit";
  hk.toggle_caps_passthrough();
  kb->drain();
  EXPECT_TRUE(eventually([] { return caps_on(); }, 1.0)) << "the lone tap did not switch the case";
  EXPECT_EQ(calls, 0) << "the synthetic press reached a callback";
  // The light was on after the passthrough and must stay on here, while the counter goes from 0 to
  // 2: the press is swallowed but still reported.
  key(*kb, VK_CAPITAL, true);  // the hook is back and swallows a real press
  key(*kb, VK_CAPITAL, false);
  EXPECT_TRUE(caps_on());
  EXPECT_EQ(calls, 2);  // on_ptt_down, on_ptt_up
  hk.stop();
  ASSERT_TRUE(kb->wait_injected_seen(5.0));
  EXPECT_TRUE(eventually([] { return !caps_on(); }, 1.0)) << "stop left CapsLock lit";
}

TEST(Win32Insert, PasteWithRestoreIntoARealEditControl) {
  EditWindow win(L"Заметки — тест");
  ASSERT_TRUE(win.wait_focused()) << "Wine gave the test window no focus";
  auto clip = platform::load(platform::system_services().clipboard, "clipboard");
  clip->set_text("старое содержимое", false);
  core::InsertCfg cfg;
  core::Inserter ins(cfg, platform::system_services());
  const auto target = ins.capture_target();
  EXPECT_EQ(target.hwnd, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(win.hwnd())));
  EXPECT_EQ(target.title, "Заметки — тест");
  const auto r = ins.insert("Привет, мир! Съешь ещё этих булок", target);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_GE(r.latency_ms, 230.0);
  // The window handles the paste on its own thread, so its text is polled. The clipboard is read
  // just once afterwards: insert() must have put the old text back before it returns.
  EXPECT_TRUE(eventually([&] { return win.text() == "Привет, мир! Съешь ещё этих булок"; })) << win.text();
  EXPECT_EQ(clip->get_text(), "старое содержимое");
}

TEST(Win32Insert, TypingWithAnAstralCharacter) {
  EditWindow win(L"Набор");
  ASSERT_TRUE(win.wait_focused()) << "Wine gave the test window no focus";
  auto clip = platform::load(platform::system_services().clipboard, "clipboard");
  clip->set_text("не трогать", false);
  core::InsertCfg cfg;
  cfg.method = "type";
  core::Inserter ins(cfg, platform::system_services());
  // The emoji lies outside the BMP and takes two UTF-16 units, a surrogate pair, so this text of 7
  // characters is 8 units. Both halves must arrive in order for the control's text to convert back
  // to the same UTF-8.
  const auto r = ins.insert("Ёж 😀 ok", ins.capture_target());
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_TRUE(eventually([&] { return win.text() == "Ёж 😀 ok"; })) << win.text();
  // Typing must leave the clipboard as it was, unlike the paste method, which borrows it and
  // restores it.
  EXPECT_EQ(clip->get_text(), "не трогать");
}

TEST(Win32Insert, ClosedTargetIsGone) {
  core::InsertCfg cfg;
  core::Inserter ins(cfg, platform::system_services());
  // Filled by hand instead of by capture_target(), so this test does not depend on the window
  // getting the foreground.
  core::TargetWindow gone;
  {
    // The window's destructor joins its UI thread, so the handle is dead once this scope ends. The
    // checks inside show that it was valid until then, which pins "target_gone" on the closing.
    EditWindow win(L"Закроется");
    gone.hwnd = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(win.hwnd()));
    gone.title = "Закроется";
    platform::win32::Win32Windows w;
    EXPECT_TRUE(w.is_window(gone.hwnd));
    EXPECT_EQ(w.window_text(gone.hwnd), "Закроется");
  }
  const auto r = ins.insert("текст", gone);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "target_gone");
}

TEST(Win32Clipboard, TextRoundTripAndHistoryMarks) {
  auto clip = platform::load(platform::system_services().clipboard, "clipboard");
  const UINT marks[] = {RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"),
                        RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"),
                        RegisterClipboardFormatW(L"CanUploadToCloudClipboard")};
  // Counts the marks that are present and hold a zero DWORD. A clipboard that cannot be opened
  // gives -1, so it cannot pass for "no marks" (0).
  auto marked = [&] {
    int n = 0;
    if (!OpenClipboard(nullptr)) return -1;
    for (UINT f : marks) {
      if (!IsClipboardFormatAvailable(f)) continue;
      HANDLE h = GetClipboardData(f);
      const auto* v = h ? static_cast<const DWORD*>(GlobalLock(h)) : nullptr;
      if (v && *v == 0) ++n;
      if (v) GlobalUnlock(h);
    }
    CloseClipboard();
    return n;
  };
  clip->set_text("диктовка 😀", true);
  EXPECT_EQ(clip->get_text(), "диктовка 😀");
  EXPECT_EQ(marked(), 3);
  // Writing without the marks must also clear those of the previous text: the count falls from 3
  // to 0.
  clip->set_text("своё", false);
  EXPECT_EQ(clip->get_text(), "своё");
  EXPECT_EQ(marked(), 0);
  clip->set_text("", true);
  EXPECT_EQ(clip->get_text(), "");
}

TEST(Win32Clipboard, HeldByAnotherProgramFailsAfterRetrying) {
  auto clip = platform::load(platform::system_services().clipboard, "clipboard");
  testsupport::Latch opened(1), release(1);
  // The same thread opens and closes the clipboard, and the latches keep it open for the whole of
  // the failing read: "opened" guarantees it is held before the clock starts, "release" lets it go
  // afterwards.
  std::thread other([&] {
    OpenClipboard(nullptr);
    opened.count_down();
    release.wait();
    CloseClipboard();
  });
  opened.wait();
  const auto t0 = std::chrono::steady_clock::now();
  // An EXPECT, not an ASSERT: returning here would destroy a joinable thread and end the whole
  // program.
  EXPECT_THROW(clip->get_text(), platform::ClipboardError);
  // The lower bound shows that get_text() kept trying for a while and did not give up at the first
  // refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  release.count_down();
  other.join();
  EXPECT_NO_THROW(clip->get_text());
}

}  // namespace
