// Target capture, insertion and selection capture on the simulated desktop (Windows rules),
// on a fake AppKit/Quartz (macOS) and on a system with neither.
#include "core/input/inserter.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "platform/sim/desktop.hpp"
#include "support/fake_mac.hpp"

namespace {

using core::Inserter;
using core::InsertCfg;
using core::TargetWindow;

/// Sleeps move a manual clock, so waits cost nothing and latencies are exact.
struct VirtualTime {
  // Inserter takes this clock by pointer, so a VirtualTime must outlive each Inserter built on it.
  core::ManualClock clock;
  std::vector<double> sleeps;
  // The returned function captures this. It records each requested wait in order and moves the
  // clock by the same amount, so after sleeps of 0.03 and 0.2 the clock stands 0.23 s further on
  // and no real time has passed.
  Inserter::Sleep sleep() {
    return [this](double s) {
      sleeps.push_back(s);
      clock.advance(s);
    };
  }
};

// The OS override is declared first, so the desktop and the log capture are built and destroyed
// while Windows is still in force.
struct InserterSim : ::testing::Test {
  core::ScopedOs os{core::Os::Windows};
  platform::sim::Desktop desk;
  InsertCfg cfg;
  VirtualTime vt;
  core::log::ScopedCapture cap{"orvel.inserter"};
  // Counts how often a loader is really called. It stays at 0 as long as an Inserter has been
  // built but has not needed a backend.
  int loads = 0;

  // Wraps the window, clipboard and keyboard loaders so that each call raises loads before passing
  // on to the desktop's own loader. The wrappers capture the fixture, so they must not outlive the
  // test.
  platform::Services counted() {
    auto s = desk.services();
    auto count = [this](auto loader) {
      return [this, loader] {
        ++loads;
        return loader();
      };
    };
    s.windows = count(s.windows);
    s.clipboard = count(s.clipboard);
    s.keyboard = count(s.keyboard);
    return s;
  }
  // Tests change cfg before they call make(), and loops build a new Inserter for each row so that
  // no row depends on when the settings are read.
  Inserter make() { return Inserter(cfg, counted(), &vt.clock, vt.sleep()); }
};

// Text made only of whitespace counts as empty too. The answer is given before any backend is
// loaded, which is stricter than leaving the clipboard alone.
TEST_F(InserterSim, EmptyTextTouchesNothing) {
  auto ins = make();
  const auto w = desk.open_window("Блокнот");
  desk.set_clipboard_text("старое");
  for (const char* text : {"", "   ", " \n\t\r\n"}) {
    const auto r = ins.insert(text, TargetWindow{w, "Блокнот"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "empty");
    // The title comes from the TargetWindow passed in, so the caller can name the window even when
    // nothing was attempted.
    EXPECT_EQ(r.window_title, "Блокнот");
  }
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(desk.clipboard_text(), "старое");
  EXPECT_TRUE(desk.injected().empty());
}

TEST_F(InserterSim, CaptureTarget) {
  auto ins = make();
  const auto w = desk.open_window("Документ — Writer");
  EXPECT_EQ(ins.capture_target().hwnd, w);
  EXPECT_EQ(ins.capture_target().title, "Документ — Writer");
  // A failing title read must not lose the target: the handle is kept, the title becomes empty and
  // the failure goes to the log.
  desk.fail_window_text = true;
  const auto t = ins.capture_target();
  EXPECT_EQ(t.hwnd, w);
  EXPECT_EQ(t.title, "");
  EXPECT_TRUE(cap->contains("inserter: GetWindowText: GetWindowTextW: отказ (симуляция)"));
  // With no focused window the answer is handle 0, which insert() later treats like having no
  // target at all.
  desk.focus(0);
  EXPECT_EQ(ins.capture_target().hwnd, 0);
  EXPECT_TRUE(vt.sleeps.empty()) << "capture never waits";
}

// capture_target() throws when the window functions are missing, whereas insert() turns the same
// condition into the reason "backend_error". Callers have to handle both styles.
TEST_F(InserterSim, CaptureTargetRaisesWithoutWindowFunctions) {
  auto s = desk.services();
  s.windows = nullptr;
  Inserter ins(cfg, s, &vt.clock, vt.sleep());
  EXPECT_THROW(ins.capture_target(), core::InserterError);
}

TEST_F(InserterSim, PasteWithRestore) {
  struct Row {
    std::string name;
    std::optional<std::string> before;  // none: an image
    bool restore;
    std::optional<std::string> after;
    // Needed beside after, because clipboard_text() gives no value both for an image and for an
    // empty clipboard. Rows three and four differ only in this flag.
    bool image_after;
  };
  const std::vector<Row> rows = {
      {"old text comes back", "старое", true, "старое", false},
      {"restore off keeps the dictation", "старое", false, "Привет, мир", false},
      {"an image comes back", std::nullopt, true, std::nullopt, true},
      {"an empty clipboard stays empty", "", true, std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cfg.restore_clipboard = r.restore;
    auto ins = make();
    const auto w = desk.open_window("Блокнот", "Текст: ");
    // Three starting states are coded in one optional: no value puts an image on the clipboard, an
    // empty string clears it, and anything else is stored as text.
    if (!r.before) desk.set_clipboard_image();
    else if (r.before->empty()) desk.set_clipboard_text(std::nullopt);
    else desk.set_clipboard_text(*r.before);
    const auto res = ins.insert("Привет, мир", TargetWindow{w, "Блокнот"});
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.reason, "");
    EXPECT_EQ(res.window_title, "Блокнот");
    // The window starts with "Текст: ", so this also proves that the paste adds to the existing
    // text and happens exactly once.
    EXPECT_EQ(desk.text_of(w), "Текст: Привет, мир");
    EXPECT_EQ(desk.clipboard_text(), r.after);
    EXPECT_EQ(desk.clipboard_has_image(), r.image_after);
    // The transient mark belongs to the dictation. After a restore the user's own content is back
    // without the mark; with restore off the dictation stays and so does its mark.
    EXPECT_EQ(desk.clipboard_transient(), !r.restore) << "the dictation is kept out of clipboard history";
  }
}

// The window takes the focus and the keys but never reads the clipboard. Sending the paste keys is
// therefore not enough for ok; the text must actually have been fetched.
TEST_F(InserterSim, TargetThatNeverPastesFailsAndGetsTheOldContentBack) {
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore on" : "restore off");
    cap->clear();
    cfg.restore_clipboard = restore;
    vt.sleeps.clear();
    auto ins = make();
    const auto w = desk.open_window("Зависло", "было");
    desk.set_serves_paste(w, false);
    desk.set_clipboard_text("старое");
    const auto res = ins.insert("диктовка", TargetWindow{w, "Зависло"});
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.reason, "not_pasted");
    // Failed insertions report a latency of zero even though the clock has moved by 0.03 s.
    EXPECT_EQ(res.latency_ms, 0.0);
    EXPECT_EQ(desk.text_of(w), "было");
    // The offer is withdrawn: the old content comes back (restore off keeps the dictation).
    EXPECT_EQ(desk.clipboard_text(), restore ? "старое" : "диктовка");
    EXPECT_EQ(desk.clipboard_transient(), !restore);
    EXPECT_FALSE(desk.clipboard_offer_pending()) << "a late paste would find the dictation";
    // Only the wait before the keys is recorded. The 3 s spent waiting for the window to fetch the
    // text do not pass through the injected sleep, and the 0.2 s that follow a successful paste
    // are skipped.
    EXPECT_EQ(vt.sleeps, (std::vector<double>{0.03})) << "no paste delay after a paste that never came";
    EXPECT_TRUE(cap->contains("inserter: окно не забрало текст из буфера обмена за 3 с — вставка отменена: очнувшись, "
                              "окно текста не получит, прежнее содержимое буфера вернётся"));
  }
}

TEST_F(InserterSim, WaitsAndLatencyOnTheVirtualClock) {
  struct Row {
    std::string method;
    bool enter;
    bool away;  // the focus is elsewhere and must be given back
    std::vector<double> sleeps;
  };
  const std::vector<Row> rows = {
      {"clipboard", false, false, {0.03, 0.2}},
      {"clipboard", true, false, {0.03, 0.2, 0.12, 0.03}},
      {"clipboard", true, true, {0.05, 0.03, 0.2, 0.12, 0.03}},
      {"type", false, false, {0.03}},
      {"type", true, false, {0.03, 0.12, 0.03}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + (r.enter ? " + enter" : "") + (r.away ? " + focus return" : ""));
    cfg.method = r.method;
    vt.sleeps.clear();
    auto ins = make();
    const auto w = desk.open_window("Блокнот");
    // A newly opened window takes the focus, so the target is now in the background and the extra
    // 0.05 wait appears.
    if (r.away) desk.open_window("Другое");
    const auto res = ins.insert("да", TargetWindow{w, "Блокнот"}, r.enter ? core::AfterInsert::PressEnter : core::AfterInsert::Stay);
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(vt.sleeps, r.sleeps);
    double total = 0;
    for (double s : r.sleeps) total += s;
    // For a paste with focus return and Enter the sum is 0.05 + 0.03 + 0.2 + 0.12 + 0.03 = 0.43 s,
    // so 430 ms. The tolerance only absorbs floating-point rounding.
    EXPECT_NEAR(res.latency_ms, total * 1000, 1e-6);
    EXPECT_EQ(desk.text_of(w), r.enter ? "да\n" : "да");
  }
}

// Covers each outcome of the check made before anything is typed. A wrong answer here would send
// the dictation, and then Enter, into another window.
TEST_F(InserterSim, FocusAnswers) {
  struct Row {
    std::string name;
    // refuse makes the system call fail with an error, while ignore lets it succeed without moving
    // the focus. The second case is found only by looking at the focused window again.
    bool close_target, focus_return, refuse, ignore;
    bool ok;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"target closed", true, true, false, false, false, "target_gone"},
      {"focus moved, no focus return", false, false, false, false, false, "focus_changed"},
      {"focus moved and given back", false, true, false, false, true, ""},
      {"system refuses the focus", false, true, true, false, false, "focus_changed"},
      {"focus does not come back", false, true, false, true, false, "focus_changed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cap->clear();
    cfg.focus_return = r.focus_return;
    // Both switches are assigned in each row because the desktop is shared by the whole loop, and
    // a value left over from one row would change the next.
    desk.refuse_foreground = r.refuse;
    desk.ignore_foreground = r.ignore;
    desk.set_clipboard_text("старое");
    // Earlier rows may have injected keys into the same desktop. Without this reset the check that
    // nothing was typed would see their events.
    desk.clear_injected();
    auto ins = make();
    const auto w = desk.open_window("Цель");
    // Opened after the target so that it holds the focus in each row, including the one where the
    // target is closed.
    const auto other = desk.open_window("Другое");
    if (r.close_target) desk.close_window(w);
    const auto res = ins.insert("текст", TargetWindow{w, "Цель"}, core::AfterInsert::PressEnter);
    EXPECT_EQ(res.ok, r.ok);
    EXPECT_EQ(res.reason, r.reason);
    EXPECT_EQ(res.window_title, "Цель");
    // On failure the clipboard must be untouched as well, so the focus has to be settled before
    // the dictation is put there.
    if (!r.ok) {
      EXPECT_EQ(res.latency_ms, 0.0);
      EXPECT_TRUE(desk.injected().empty()) << "nothing typed, no Enter";
      EXPECT_EQ(desk.clipboard_text(), "старое");
      EXPECT_EQ(desk.text_of(other), "");
    } else {
      EXPECT_EQ(desk.text_of(w), "текст\n");
    }
    // The message appears only for an outright refusal. A focus that silently fails to move gives
    // the same reason, "focus_changed", without this line in the log.
    EXPECT_EQ(cap->contains("inserter: не удалось вернуть фокус целевому окну: SetForegroundWindow: отказано"),
              r.refuse);
  }
}

// A missing target and a target with handle 0 both skip the focus check and use whatever window is
// focused. The only difference is the title, which is returned as given in the second case.
TEST_F(InserterSim, NoTargetGoesToTheFocusedWindow) {
  auto ins = make();
  const auto w = desk.open_window("Блокнот");
  auto res = ins.insert("раз", std::nullopt);
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.window_title, "");
  res = ins.insert(" два", TargetWindow{0, "Снято без окна"});
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.window_title, "Снято без окна");
  EXPECT_EQ(desk.text_of(w), "раз два");
}

// Typing must leave the clipboard alone and send characters that need two UTF-16 units as a pair.
// A line break goes out as the Enter key and not as a character.
TEST_F(InserterSim, TypingWithAstralCharactersAndLineBreaks) {
  cfg.method = "type";
  auto ins = make();
  const auto w = desk.open_window("Чат");
  desk.set_clipboard_text("старое");
  desk.clear_injected();
  ASSERT_TRUE(ins.insert("Ок 😀\nда", TargetWindow{w, "Чат"}).ok);
  EXPECT_EQ(desk.text_of(w), "Ок 😀\nда");
  EXPECT_EQ(desk.clipboard_text(), "старое");
  auto ev = desk.injected();
  // Modifier key-ups first, then the characters; the astral one as two downs, two ups.
  const std::vector<std::string> head(ev.begin(), ev.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"up ctrl", "up left ctrl", "up right ctrl", "up alt", "up left alt",
                                            "up right alt", "up shift", "up left shift", "up right shift",
                                            "up windows"}));
  // Eleven events come before the first character, so the text starts at index 11. The emoji takes
  // four events: its first half shows as "<high>" and the second half completes the character,
  // once for the downs and once for the ups.
  const std::vector<std::string> tail(ev.begin() + 11, ev.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"char О", "char-up О", "char к", "char-up к", "char  ", "char-up  ",
                                            "char <high>", "char 😀", "char-up <high>", "char-up 😀", "down enter",
                                            "up enter", "char д", "char-up д", "char а", "char-up а"}));
}

// If the held keys were not released first, the window would read the paste shortcut together with
// Alt and Shift and insert nothing.
TEST_F(InserterSim, HeldHotkeyModifiersDoNotSpoilThePaste) {
  auto ins = make();
  const auto w = desk.open_window("Блокнот");
  desk.key_down("alt");
  desk.key_down("shift");  // the user still holds paste-last's Alt+Shift
  ASSERT_TRUE(ins.insert("вставка", TargetWindow{w, "Блокнот"}).ok);
  EXPECT_EQ(desk.text_of(w), "вставка");
}

TEST_F(InserterSim, BackendFailures) {
  struct Row {
    std::string name;
    // Applied to a fresh copy of the services just before the Inserter is built. The last row
    // leaves the services whole and sets a switch on the desktop instead.
    std::function<void(platform::Services&)> breaks;
    std::string log;
    int log_level;
  };
  const std::vector<Row> rows = {
      {"keyboard missing", [](platform::Services& s) { s.keyboard = nullptr; },
       "inserter: не установлена библиотека клавиатурного ввода", core::log::ERROR},
      {"clipboard missing", [](platform::Services& s) { s.clipboard = nullptr; },
       "inserter: не установлена библиотека буфера обмена", core::log::ERROR},
      {"window functions missing", [](platform::Services& s) { s.windows = nullptr; },
       "inserter: не установлена библиотека оконных функций", core::log::ERROR},
      {"key events fail", [this](platform::Services&) { desk.fail_keybd_event = true; },
       "inserter: непредвиденная ошибка вставки: keybd_event: отказ (симуляция)", core::log::ERROR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cap->clear();
    // Cleared before breaks runs, so that only the row that sets the switch sees key events fail.
    desk.fail_keybd_event = false;
    desk.set_clipboard_text("старое");
    const auto w = desk.open_window("Блокнот");
    auto s = desk.services();
    r.breaks(s);
    Inserter ins(cfg, s, &vt.clock, vt.sleep());
    const auto res = ins.insert("текст", TargetWindow{w, "Блокнот"});
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.reason, "backend_error");
    EXPECT_EQ(res.latency_ms, 0.0);
    // One failure gives exactly one message at this level, so an error is not reported again
    // further up.
    ASSERT_EQ(cap->messages_at(r.log_level).size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the message free to carry more detail
    // after it.
    EXPECT_EQ(cap->messages_at(r.log_level)[0].rfind(r.log, 0), 0u) << cap->messages_at(r.log_level)[0];
    // A missing backend is noticed before the clipboard is written, so the old text survives. When
    // the key events fail, the dictation has already been written, and it stays there.
    if (r.name != "key events fail") EXPECT_EQ(desk.clipboard_text(), "старое");
    else EXPECT_EQ(desk.clipboard_text(), "текст") << "no restore after a failed paste";
  }
}

// A failed read before the paste does not stop the insertion. It only means there is no saved
// content, so the dictation stays on the clipboard afterwards.
TEST_F(InserterSim, ClipboardReadAndRestoreFailures) {
  auto ins = make();
  const auto w = desk.open_window("Блокнот");
  desk.set_clipboard_text("старое");
  desk.clipboard_busy = 1;  // the read before the paste fails
  ASSERT_TRUE(ins.insert("текст", TargetWindow{w, "Блокнот"}).ok);
  EXPECT_EQ(desk.clipboard_text(), "текст");
  EXPECT_TRUE(cap->contains("inserter: не удалось прочитать буфер: буфер обмена занят другой программой"));
}

// The write that puts the user's text back fails: the insertion or the capture still succeeds,
// the failure is logged once at debug level, and nothing tries again (a second attempt would
// find the clipboard free and put "старое" back).
TEST_F(InserterSim, ClipboardRestoreFails) {
  struct Row {
    std::string name;
    // Counted from 1. For a paste the read is 1, the write 2 and the restore 3. A selection
    // capture also reads the copied text, which moves the restore to 4.
    int restore_call;  // clipboard calls: read, write, (read,) restore
    std::string log;
    std::string left_on_clipboard;
  };
  const std::vector<Row> rows = {
      {"paste", 3, "inserter: не удалось восстановить буфер: буфер обмена занят другой программой", "текст"},
      {"selection", 4, "inserter: selection: буфер не восстановлен: буфер обмена занят другой программой", "выбор"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cap->clear();
    auto ins = make();
    const auto w = desk.open_window("Редактор", "текст выбор");
    desk.set_selection(w, "выбор");
    desk.set_clipboard_text("старое");
    desk.clipboard_fail_call = r.restore_call;
    if (r.name == "paste") {
      const auto res = ins.insert("текст", TargetWindow{w, "Редактор"});
      EXPECT_TRUE(res.ok) << res.reason;
      EXPECT_EQ(desk.text_of(w), "текст текст") << "the paste replaces the selection";
    } else {
      EXPECT_EQ(ins.capture_selection(), "выбор");
    }
    // Zero shows that the planned failure was used up. Without this check a change in the number
    // of clipboard calls could let the test pass with no failure at all.
    EXPECT_EQ(desk.clipboard_fail_call, 0) << "the restore was not the failing call";
    EXPECT_EQ(desk.clipboard_text(), r.left_on_clipboard);
    // Compares the whole list, so a second debug message would fail the test as well as a missing
    // one.
    EXPECT_EQ(cap->messages_at(core::log::DEBUG), std::vector<std::string>{r.log});
    EXPECT_TRUE(cap->messages_at(core::log::WARNING).empty());
  }
}

// The old content is put back whatever the restore setting says, since the user asked for the
// selection and not for a change of the clipboard. The text is returned untrimmed, as the first
// row shows with its spaces and line break.
TEST_F(InserterSim, SelectionCapture) {
  struct Row {
    std::string name;
    std::string selection;
    bool serves_copy;
    std::optional<std::string> before;  // none: an image
    bool restore_setting;
    std::string want;
    std::optional<std::string> after;
  };
  const std::vector<Row> rows = {
      {"selected text, old text back", "  две\nстроки ", true, "старое", true, "  две\nстроки ", "старое"},
      {"nothing selected", "", true, "старое", true, "", "старое"},
      {"restore setting off restores anyway", "выбор", true, "старое", false, "выбор", "старое"},
      {"an image before: the image comes back", "выбор", true, std::nullopt, true, "выбор", std::nullopt},
      {"the copy comes too late", "выбор", false, "старое", true, "", "старое"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cfg.restore_clipboard = r.restore_setting;
    vt.sleeps.clear();
    auto ins = make();
    const auto w = desk.open_window("Редактор", "текст " + r.selection);
    desk.set_selection(w, r.selection);
    // With copying switched off the clipboard receives nothing in time. The result must then be
    // empty and not "старое", or old clipboard text would pass for a selection.
    desk.set_serves_copy(w, r.serves_copy);
    if (r.before) desk.set_clipboard_text(*r.before);
    else desk.set_clipboard_image();
    EXPECT_EQ(ins.capture_selection(), r.want);
    EXPECT_EQ(desk.clipboard_text(), r.after);
    EXPECT_EQ(desk.clipboard_has_image(), !r.before);
    // The waits are the same in each row, with or without a selection: 0.03 before the copy keys
    // and 0.2 after them.
    EXPECT_EQ(vt.sleeps, (std::vector<double>{0.03, 0.2}));
  }
}

// Capture failures never reach the caller as exceptions here; they come back as an empty string
// plus a log message.
TEST_F(InserterSim, SelectionCaptureFailures) {
  auto s = desk.services();
  s.keyboard = nullptr;
  Inserter ins(cfg, s, &vt.clock, vt.sleep());
  desk.open_window("Редактор");
  desk.set_clipboard_text("старое");
  EXPECT_EQ(ins.capture_selection(), "");
  EXPECT_EQ(desk.clipboard_text(), "старое");
  EXPECT_TRUE(cap->contains("inserter: не удалось захватить выделение: "));

  cap->clear();
  auto ok = make();
  // The two failures are handled differently: an unreadable clipboard is logged and the capture
  // goes on, while failing to empty it ends the capture. That is why both messages are expected.
  desk.clipboard_busy = 2;  // the read fails, then emptying it fails
  EXPECT_EQ(ok.capture_selection(), "");
  EXPECT_TRUE(cap->contains("inserter: selection: буфер нечитаем: буфер обмена занят другой программой"));
  EXPECT_TRUE(cap->contains("inserter: не удалось захватить выделение: буфер обмена занят другой программой"));
}

TEST(InserterOtherSystems, NeutralAnswers) {
  core::ScopedOs os(core::Os::Linux);
  InsertCfg cfg;
  platform::sim::Desktop desk;
  desk.open_window("Окно");
  desk.set_clipboard_text("старое");
  core::log::ScopedCapture cap("orvel.inserter");
  // The desktop's working services are passed in, so the neutral answers come from the operating
  // system check and not from a missing backend.
  Inserter ins(cfg, desk.services());
  EXPECT_EQ(ins.capture_target().hwnd, 0);
  EXPECT_EQ(ins.capture_target().title, "");
  const auto r = ins.insert("текст", std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "backend_error");
  EXPECT_EQ(ins.capture_selection(), "");
  // An unsupported system is an expected state, so even the "backend_error" answer leaves the log
  // empty.
  EXPECT_TRUE(cap->messages().empty());
  EXPECT_EQ(desk.clipboard_text(), "старое");
  EXPECT_TRUE(desk.injected().empty());
}

// ---- macOS ------------------------------------------------------------------------------------

struct InserterMac : ::testing::Test {
  core::ScopedOs os{core::Os::MacOS};
  std::shared_ptr<fake_mac::Quartz> q = std::make_shared<fake_mac::Quartz>();
  std::shared_ptr<fake_mac::AppKit> ak = std::make_shared<fake_mac::AppKit>();
  InsertCfg cfg;
  VirtualTime vt;
  core::log::ScopedCapture cap{"orvel.inserter"};

  // Each loader owns a shared_ptr to the same fake the test holds, so what the Inserter does can
  // be inspected directly in the fixture.
  Inserter make() {
    platform::Services s;
    s.quartz = [q = q] { return q; };
    s.appkit = [ak = ak] { return ak; };
    return Inserter(cfg, s, &vt.clock, vt.sleep());
  }
  // Also called by hand at the start of table rows to undo changes to the running applications and
  // the front one.
  void SetUp() override {
    ak->running = {{42, "TextEdit"}, {7, "Safari"}};
    ak->front = platform::mac::RunningApp{42, "TextEdit"};
  }
};

// On macOS the target is identified by process id and the title is the application's name. The
// window handle stays 0, so it must not be used to tell whether a target exists.
TEST_F(InserterMac, CaptureTarget) {
  auto ins = make();
  auto t = ins.capture_target();
  EXPECT_EQ(t.hwnd, 0);
  EXPECT_EQ(t.pid, 42);
  EXPECT_EQ(t.title, "TextEdit");
  ak->front.reset();
  t = ins.capture_target();
  EXPECT_EQ(t.pid, 0);
  EXPECT_EQ(t.title, "");
}

TEST_F(InserterMac, FocusAnswersAndReasons) {
  struct Row {
    std::string name;
    std::int64_t front_pid;
    bool target_running, focus_return, activation_works;
    std::string reason;
    std::vector<double> sleeps;
  };
  const std::vector<Row> rows = {
      {"frontmost already", 42, true, true, true, "", {0.2}},
      {"activated and inserted", 7, true, true, true, "", {0.05, 0.2}},
      {"activation without effect", 7, true, true, false, "focus_changed", {0.05}},
      {"focus return off", 7, true, false, true, "focus_changed", {}},
      {"target quit", 7, false, true, true, "target_gone", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (!r.target_running) ak->running.erase(42);
    // The count() check comes first because operator[] on a map would add a missing process and
    // make it look as if it were running.
    ak->front = platform::mac::RunningApp{r.front_pid, ak->running.count(r.front_pid) ? ak->running[r.front_pid] : ""};
    ak->activation_works = r.activation_works;
    cfg.focus_return = r.focus_return;
    // The fakes live through the whole loop, so events and waits of the previous row must be
    // dropped before the exact comparisons below.
    q->posted.clear();
    vt.sleeps.clear();
    ak->pasteboard = "старое";
    auto ins = make();
    const auto res = ins.insert("Привет", TargetWindow{0, "TextEdit", 42});
    EXPECT_EQ(res.ok, r.reason.empty());
    EXPECT_EQ(res.reason, r.reason);
    EXPECT_EQ(res.window_title, "TextEdit");
    EXPECT_EQ(vt.sleeps, r.sleeps);
    if (!r.reason.empty()) {
      EXPECT_TRUE(q->posted.empty());
      EXPECT_EQ(ak->pasteboard, "старое");
    } else {
      EXPECT_EQ(q->posted, (std::vector<std::string>{"down 9 flags=0x100000", "up 9 flags=0x100000"}));
      EXPECT_EQ(ak->pasteboard, "старое");
    }
  }
}

TEST_F(InserterMac, TypingAndReturn) {
  cfg.method = "type";
  auto ins = make();
  ak->pasteboard = "старое";
  const auto res = ins.insert("Привет", TargetWindow{0, "TextEdit", 42}, core::AfterInsert::PressEnter);
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(q->posted, (std::vector<std::string>{"char П", "char-up П", "char р", "char-up р", "char и", "char-up и",
                                                 "char в", "char-up в", "char е", "char-up е", "char т", "char-up т",
                                                 "down 36", "up 36"}));
  // Counting writes is stricter than comparing the text, since a write followed by a restore would
  // leave the same "старое" behind.
  EXPECT_EQ(ak->writes, 0);
  // Typing on macOS has no wait of its own. The single 0.12 comes before Return, which gives the
  // 120 ms below.
  EXPECT_EQ(vt.sleeps, std::vector<double>{0.12});
  EXPECT_NEAR(res.latency_ms, 120.0, 1e-6);
}

TEST_F(InserterMac, PasteRestoreSetting) {
  for (bool restore : {true, false}) {
    ak->pasteboard = "старое";
    cfg.restore_clipboard = restore;
    auto ins = make();
    ASSERT_TRUE(ins.insert("текст", std::nullopt).ok);
    EXPECT_EQ(ak->pasteboard, restore ? "старое" : "текст");
  }
  ak->pasteboard.reset();  // only an image: nothing to put back
  auto ins = make();
  ASSERT_TRUE(ins.insert("текст", std::nullopt).ok);
  EXPECT_EQ(ak->pasteboard, "текст");
}

TEST_F(InserterMac, PostFailureIsBackendError) {
  q->fail_post = true;
  auto ins = make();
  const auto res = ins.insert("текст", std::nullopt);
  EXPECT_EQ(res.reason, "backend_error");
  EXPECT_TRUE(cap->contains("inserter(mac): непредвиденная ошибка вставки: CGEventPost отказал"));
}

TEST_F(InserterMac, SelectionCapture) {
  cfg.restore_clipboard = false;  // the previous string comes back all the same
  ak->pasteboard = "старое";
  // Plays the part of the application: the fake itself copies nothing, so the hook puts the text
  // on the pasteboard when the copy key goes down.
  q->on_post = [this](int keycode, bool down, std::uint64_t) {
    if (keycode == 8 && down) ak->pasteboard = "выделено";
  };
  auto ins = make();
  EXPECT_EQ(ins.capture_selection(), "выделено");
  EXPECT_EQ(ak->pasteboard, "старое");
  // Without the hook nothing answers the copy keys. An empty result shows that the "старое"
  // already on the pasteboard is not mistaken for a selection.
  q->on_post = nullptr;
  EXPECT_EQ(ins.capture_selection(), "") << "nothing selected";
  EXPECT_EQ(ak->pasteboard, "старое");
  ak->pasteboard.reset();
  q->on_post = [this](int keycode, bool down, std::uint64_t) {
    if (keycode == 8 && down) ak->pasteboard = "выделено";
  };
  EXPECT_EQ(ins.capture_selection(), "выделено");
  EXPECT_EQ(ak->pasteboard, "выделено") << "an image before: the copy stays";
  // The failure comes from posting the keys, and the caller again gets an empty string instead of
  // an exception.
  q->fail_post = true;
  EXPECT_EQ(ins.capture_selection(), "");
  EXPECT_TRUE(cap->contains("inserter(mac): не удалось захватить выделение: CGEventPost отказал"));
}

}  // namespace
