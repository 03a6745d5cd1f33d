// The legacy status overlay on the fake toolkit and its manual clock: what each status shows
// and for how long, the 80 ms tick that shows only the last status, placement by corner, the
// toolkit missing or failing, and every toolkit call made on "orvel-overlay".
#include "ui/overlay.hpp"

#include <future>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ui/fake/fake_toolkit.hpp"

namespace {

namespace qlog = core::log;
using ui::fake::FakeDesktop;

// stop() waits for the next tick, which only the test's clock brings.
void stop_on_the_clock(FakeDesktop& desk, ui::Overlay& overlay) {
  auto stopped = std::async(std::launch::async, [&] { overlay.stop(); });
  while (stopped.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) desk.advance(ui::kTickMs);
}

struct Started {
  explicit Started(std::string corner = "br") : overlay(true, std::move(corner), desk.loader()) { overlay.start(); }
  ~Started() { stop_on_the_clock(desk, overlay); }
  FakeDesktop desk;
  ui::Overlay overlay;
};

TEST(LegacyOverlay, StatusTableThroughTheOperations) {
  struct Case {
    std::function<void(ui::Overlay&)> call;
    const char* colour;
    const char* label;
  };
  const Case cases[] = {
      {[](ui::Overlay& o) { o.recording(); }, "#e8503a", "Запись"},
      {[](ui::Overlay& o) { o.command_recording(); }, "#a05ce8", "Команда — запись"},
      {[](ui::Overlay& o) { o.processing(); }, "#e0a200", "Обработка"},
      {[](ui::Overlay& o) { o.command_backend(false); }, "#7a5cff", "Команда · локально"},
      {[](ui::Overlay& o) { o.command_backend(true); }, "#2e8bd9", "Команда · ОБЛАКО"},
      {[](ui::Overlay& o) { o.done(); }, "#3ba55d", "Готово"},
      {[](ui::Overlay& o) { o.error("Микрофон недоступен"); }, "#c0392b", "Ошибка"},
  };
  Started s;
  for (const Case& c : cases) {
    c.call(s.overlay);
    s.desk.advance(ui::kTickMs);
    const ui::fake::PopupState p = s.desk.popup();
    EXPECT_TRUE(p.visible) << c.label;
    EXPECT_EQ(p.dot, c.colour);
    EXPECT_EQ(p.text, c.label);
  }
  // The statuses without an auto-hide stay until the next one.
  s.overlay.command_backend(true);
  s.desk.advance(ui::kTickMs);
  s.desk.advance(60000);
  EXPECT_TRUE(s.desk.popup().visible);
}

TEST(LegacyOverlay, OneTickShowsOnlyTheLastStatusAndDoneHidesAfter900ms) {
  Started s;
  s.overlay.recording();
  s.overlay.processing();
  s.overlay.done();
  s.desk.advance(ui::kTickMs);
  EXPECT_EQ(s.desk.shown(), std::vector<std::string>{"Готово"});
  s.desk.advance(899);
  EXPECT_TRUE(s.desk.popup().visible);
  s.desk.advance(1);
  EXPECT_FALSE(s.desk.popup().visible);
  // The auto-hide touched neither the dot nor the label; the next status shows normally
  // (cancelling the spent timer fails quietly).
  EXPECT_EQ(s.desk.popup().text, "Готово");
  s.overlay.recording();
  s.desk.advance(ui::kTickMs);
  EXPECT_TRUE(s.desk.popup().visible);
  EXPECT_EQ(s.desk.popup().text, "Запись");
}

TEST(LegacyOverlay, ANewStatusCancelsThePendingAutoHide) {
  Started s;
  s.overlay.done();
  s.desk.advance(ui::kTickMs);
  s.overlay.recording();
  s.desk.advance(ui::kTickMs);  // 80 ms after "done": its hide is still pending
  s.desk.advance(2000);
  EXPECT_TRUE(s.desk.popup().visible);
  EXPECT_EQ(s.desk.popup().text, "Запись");
}

TEST(LegacyOverlay, ErrorShowsItsLabelFor1600msNeverTheReason) {
  Started s;
  s.overlay.error("Микрофон недоступен");
  s.desk.advance(ui::kTickMs);
  EXPECT_EQ(s.desk.popup().text, "Ошибка");
  s.desk.advance(1599);
  EXPECT_TRUE(s.desk.popup().visible);
  s.desk.advance(1);
  EXPECT_FALSE(s.desk.popup().visible);
  for (const std::string& label : s.desk.shown()) EXPECT_EQ(label.find("Микрофон"), std::string::npos);
}

TEST(LegacyOverlay, HiddenAndUnknownNamesHideAndCancelTheAutoHide) {
  for (const char* status : {"hidden", "cancelled", ""}) {
    Started s;
    s.overlay.processing();
    s.desk.advance(ui::kTickMs);
    s.overlay.set_status(status);
    s.desk.advance(ui::kTickMs);
    EXPECT_FALSE(s.desk.popup().visible) << status;
    // Hidden while hidden stays hidden; a done then hidden leaves no timer to show anything.
    s.overlay.done();
    s.overlay.hide();
    s.desk.advance(ui::kTickMs);
    s.desk.advance(1000);
    EXPECT_FALSE(s.desk.popup().visible);
    EXPECT_EQ(s.desk.shown(), std::vector<std::string>{"Обработка"});
  }
}

TEST(LegacyOverlay, AStatusBeforeStartIsNeverShown) {
  FakeDesktop desk;
  ui::Overlay overlay(true, "br", desk.loader());
  overlay.recording();
  overlay.start();
  desk.advance(ui::kTickMs);
  desk.advance(ui::kTickMs);
  EXPECT_TRUE(desk.popup().exists);
  EXPECT_FALSE(desk.popup().visible);
  EXPECT_TRUE(desk.shown().empty());
  stop_on_the_clock(desk, overlay);
}

TEST(LegacyOverlay, PlacementByCorner) {
  struct Case {
    const char* corner;
    int x, y;
  };
  for (const Case c : {Case{"br", 1746, 984}, Case{"bl", 24, 984}, Case{"tr", 1746, 24}, Case{"tl", 24, 24}}) {
    EXPECT_EQ(ui::place(c.corner, {150, 32}, {1920, 1080}), (ui::Point{c.x, c.y})) << c.corner;
    Started s(c.corner);
    s.overlay.recording();
    s.desk.advance(ui::kTickMs);
    EXPECT_EQ(s.desk.popup().x, c.x) << c.corner;
    EXPECT_EQ(s.desk.popup().y, c.y) << c.corner;
  }
  // A size of zero (not laid out yet) counts as 140 × 32: a fallback, not a minimum.
  EXPECT_EQ(ui::place("br", {0, 0}, {1920, 1080}), (ui::Point{1756, 984}));
  EXPECT_EQ(ui::place("br", {60, 20}, {1920, 1080}), (ui::Point{1836, 996}));
}

TEST(LegacyOverlay, TheWindowIsBuiltHiddenWithItsLook) {
  Started s;
  s.desk.advance(0);
  const ui::fake::PopupState p = s.desk.popup();
  EXPECT_TRUE(p.exists);
  EXPECT_FALSE(p.visible);
  EXPECT_EQ(p.dot, "#888888");
  EXPECT_DOUBLE_EQ(p.opacity, 0.92);
  EXPECT_EQ(p.look.background, "#1e1e1e");
  EXPECT_EQ(p.look.text_colour, "#f0f0f0");
  EXPECT_EQ(p.look.font_family, "Segoe UI");
  EXPECT_EQ((p.x), 1746);  // placed once at set-up
}

TEST(LegacyOverlay, ARefusedOpacityLeavesAnOpaqueWindowThatWorks) {
  FakeDesktop desk;
  desk.refuse_opacity();
  ui::Overlay overlay(true, "br", desk.loader());
  overlay.start();
  overlay.recording();
  desk.advance(ui::kTickMs);
  EXPECT_DOUBLE_EQ(desk.popup().opacity, 1.0);
  EXPECT_TRUE(desk.popup().visible);
  stop_on_the_clock(desk, overlay);
}

TEST(LegacyOverlay, EveryToolkitCallIsOnTheOverlayThread) {
  {
    Started s;
    s.overlay.recording();
    s.desk.advance(ui::kTickMs);
    s.overlay.done();
    s.desk.advance(ui::kTickMs);
    s.desk.advance(900);
    stop_on_the_clock(s.desk, s.overlay);
    EXPECT_EQ(s.desk.toolkit_threads(), std::set<std::string>{"orvel-overlay"});
  }
}

TEST(LegacyOverlay, StopEndsTheThreadAtTheNextTickAndDestroysTheWindow) {
  Started s;
  s.overlay.recording();
  s.desk.advance(ui::kTickMs);
  ASSERT_TRUE(s.desk.popup().visible);
  stop_on_the_clock(s.desk, s.overlay);
  EXPECT_FALSE(s.desk.popup().exists);
  EXPECT_FALSE(s.desk.loop_running());
  // After the end nothing is shown any more.
  s.overlay.recording();
  s.desk.advance(ui::kTickMs);
  EXPECT_EQ(s.desk.shown(), std::vector<std::string>{"Запись"});
}

TEST(LegacyOverlay, AToolkitThatFailsToLoadIsOneWarningAndAnOverlayThatDoesNothing) {
  qlog::ScopedCapture cap("orvel.overlay", qlog::DEBUG);
  FakeDesktop desk;
  desk.fail_load("нет дисплея");
  ui::Overlay overlay(true, "br", desk.loader("GTK"));
  overlay.start();
  EXPECT_FALSE(overlay.enabled());
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"overlay: GTK недоступен (нет дисплея) — оверлей отключён"});
  overlay.recording();
  overlay.done();
  // A stop that had to give the thread up would add its warning here.
  overlay.stop();
  EXPECT_EQ(cap->messages().size(), 1u);
}

TEST(LegacyOverlay, AWindowThatCannotBeCreatedIsOneWarningFromTheThread) {
  qlog::ScopedCapture cap("orvel.overlay", qlog::DEBUG);
  FakeDesktop desk;
  desk.fail_window("окно не создано");
  ui::Overlay overlay(true, "br", desk.loader("GTK"));
  overlay.start();
  overlay.recording();
  desk.advance(ui::kTickMs);
  EXPECT_TRUE(desk.shown().empty());
  // The thread ended on its own: stop joins it rather than giving it up with a warning.
  overlay.stop();
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"overlay: ошибка GTK-потока: окно не создано"});
}

TEST(LegacyOverlay, DisabledOnStateAndTheStubs) {
  FakeDesktop desk;
  ui::Overlay off(false, "br", desk.loader());
  off.start();
  off.recording();
  desk.advance(ui::kTickMs);
  EXPECT_FALSE(desk.popup().exists);
  EXPECT_FALSE(off.enabled());

  Started s;
  s.overlay.on_state(core::State::IDLE, core::State::RECORDING, nullptr);
  s.desk.advance(ui::kTickMs);
  EXPECT_TRUE(s.desk.shown().empty());

  ui::NullOverlay null;
  null.start();
  null.recording();
  null.error("x");
  null.stop();
  EXPECT_FALSE(null.enabled());
  ui::NullTray tray([] {}, [] { return std::string(); }, "dir", "history.jsonl");
  tray.start();
  tray.stop();
}

}  // namespace
