/*
 * Checks the window rules against a fake web host that records each call as text, so behaviour is
 * compared as an ordered list of calls. host_with fills the host with windows, the code under test
 * acts on it, and take_calls hands over the calls made since the previous take. A call left
 * untaken would therefore turn up in the next comparison. Failures are injected by putting a
 * call's text into host.failing, and a reset monitor or size stands for a host that has no answer.
 */
#include "app/window_behaviour.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_web_host.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using testing::FakeWebHost;

// The page is named after the label: "main" gets an address ending in main.html. A label not
// listed here has no window, which the tests use for the absent case.
FakeWebHost host_with(std::initializer_list<const char*> labels) {
  FakeWebHost host;
  for (const char* l : labels) host.windows[l] = FakeWebHost::Window{std::string("quillory://app/") + l + ".html"};
  return host;
}

// The overlay is centred across its monitor, 72 pixels times the scale above the bottom edge. At
// scale 1.5 on 1920x1080, a 960x144 overlay gets x = (1920 - 960) / 2 = 480 and y = 1080 - 144 -
// 108 = 828; the monitor's origin is then added to both. Halving goes towards zero for negative
// values too: (800 - 1001) / 2 gives -100, not -101.
TEST(OverlayPlacement, PositionTable) {
  struct Case {
    Monitor monitor;
    PhysicalSize size;
    std::int32_t x, y;
  } cases[] = {
      {{0, 0, 1920, 1080, 1.5}, {960, 144}, 480, 828},
      {{2560, 0, 1920, 1080, 1.5}, {960, 144}, 3040, 828},
      {{0, 0, 1920, 1080, 1.25}, {800, 120}, 560, 1080 - 120 - 90},
      {{0, 0, 1920, 1080, 1.75}, {800, 120}, 560, 1080 - 120 - 126},
      {{0, 0, 1920, 1080, 1.0}, {961, 96}, 479, 1080 - 96 - 72},  // halving truncates
      {{0, 0, 800, 600, 1.0}, {1001, 96}, -100, 600 - 96 - 72},   // wider than its monitor
      {{-1920, -200, 1920, 1080, 2.0}, {1280, 192}, -1920 + 320, -200 + 1080 - 192 - 144},
  };
  for (const auto& c : cases) {
    auto [x, y] = overlay_position(c.monitor, c.size);
    EXPECT_EQ(x, c.x) << c.monitor.x << " scale " << c.monitor.scale;
    EXPECT_EQ(y, c.y) << c.monitor.x << " scale " << c.monitor.scale;
  }
}

TEST(OverlayPlacement, ClickThroughFirstThenPlacedOrLeftWhereItIs) {
  FakeWebHost host = host_with({"overlay"});
  host.monitor = Monitor{0, 0, 1920, 1080, 1.5};
  host.size = PhysicalSize{960, 144};
  prepare_overlay(host);
  EXPECT_THAT(host.take_calls(), ElementsAre("ignore_pointer on overlay", "monitor overlay", "outer_size overlay",
                                             "position 480,828 overlay"));
  // Without a size there is nothing to centre, so the calls end before the position.
  host.size.reset();
  prepare_overlay(host);
  EXPECT_THAT(host.take_calls(), ElementsAre("ignore_pointer on overlay", "monitor overlay", "outer_size overlay"));
  host.monitor.reset();
  // A refused ignore_pointer does not stop the rest: the monitor is still asked for. With no
  // monitor, the size is not asked for.
  host.failing.insert("ignore_pointer on overlay");
  prepare_overlay(host);
  EXPECT_THAT(host.take_calls(), ElementsAre("ignore_pointer on overlay", "monitor overlay"));
  FakeWebHost none;
  prepare_overlay(none);
  EXPECT_TRUE(none.calls.empty());
}

TEST(ShowWindow, UnminimizeShowFocusEachFailureIgnored) {
  FakeWebHost host = host_with({"main"});
  host.windows["main"].minimized = true;
  // The first two steps fail here, and the focus must still be tried after them.
  host.failing = {"unminimize main", "show main"};
  show_window(host, "main");
  EXPECT_THAT(host.take_calls(), ElementsAre("unminimize main", "show main", "focus main"));
  show_window(host, "nowhere");
  EXPECT_TRUE(host.calls.empty());
}

TEST(Tray, MenuTableAndRightButtonOnly) {
  FakeWebHost host = host_with({"main", "settings"});
  int opened = 0, quits = 0;
  // The callbacks count through references and on_menu acts on this same host, so the counters and
  // the host must outlive the spec.
  TraySpec spec = tray_spec(host, TrayActions{[&] { ++opened; }, [&] { ++quits; }});
  EXPECT_EQ(spec.tooltip, "Quillory");
  EXPECT_FALSE(spec.menu_on_left_click);
  std::vector<std::string> items;
  for (const auto& i : spec.items) items.push_back(i.id + "|" + i.text + "|" + (i.enabled ? "1" : "0"));
  EXPECT_THAT(items, ElementsAre("header|Quillory|0", "open|Открыть Quillory|1", "settings|Настройки|1",
                                 "diagnostics|Диагностический отчёт|1", "history|Папка истории|1", "||1",
                                 "quit|Выход|1"));

  struct Case {
    std::string id;
    std::vector<std::string> calls;
    int opened, quits;
  } cases[] = {
      {"open", {"unminimize main", "show main", "focus main"}, 0, 0},
      {"settings", {"unminimize settings", "show settings", "focus settings"}, 0, 0},
      {"diagnostics", {"unminimize settings", "show settings", "focus settings", "emit goto-diagnostics null"}, 0, 0},
      {"history", {}, 1, 0},
      {"quit", {}, 0, 1},
      {"header", {}, 0, 0},
      {"Open", {}, 0, 0},
  };
  for (const auto& c : cases) {
    // Both counters start again at zero, so each row states the effect of one click alone. "Open"
    // doing nothing shows that ids are matched by case.
    opened = quits = 0;
    spec.on_menu(c.id);
    EXPECT_EQ(host.take_calls(), c.calls) << c.id;
    EXPECT_EQ(opened, c.opened) << c.id;
    EXPECT_EQ(quits, c.quits) << c.id;
  }
}

TEST(Tray, OnlyAReleasedLeftClickShowsTheMainWindow) {
  FakeWebHost host = host_with({"main"});
  using K = TrayEvent::Kind;
  // Kind, button and state must all match: each refused row differs from the first in just one of
  // them.
  struct Case {
    TrayEvent event;
    bool shows;
  } cases[] = {
      {{K::click, MouseButton::left, ButtonState::up}, true},
      {{K::click, MouseButton::left, ButtonState::down}, false},
      {{K::click, MouseButton::right, ButtonState::up}, false},
      {{K::click, MouseButton::middle, ButtonState::up}, false},
      {{K::double_click, MouseButton::left, ButtonState::up}, false},
      {{K::enter, MouseButton::left, ButtonState::up}, false},
      {{K::move, MouseButton::left, ButtonState::up}, false},
      {{K::leave, MouseButton::left, ButtonState::up}, false},
  };
  for (const auto& c : cases) {
    on_tray_event(host, c.event);
    // Looks only at whether the host was called at all; the order of the showing steps is checked
    // by the ShowWindow test.
    EXPECT_EQ(!host.take_calls().empty(), c.shows) << static_cast<int>(c.event.kind);
  }
}

// Closing hides every page window; only onboarding's end on a desktop whose tray shows no icon
// brings the main window forward, so the program never ends up with nothing to click.
TEST(HideOnClose, OnboardingWithoutATrayLeavesTheMainWindow) {
  struct Case {
    std::string label;
    bool tray_built, tray_embedded;
    std::vector<std::string> calls;
  } cases[] = {
      {"onboarding", true, true, {"hide onboarding"}},
      {"onboarding", true, false, {"hide onboarding", "unminimize main", "show main", "focus main"}},
      {"onboarding", false, true, {"hide onboarding", "unminimize main", "show main", "focus main"}},
      {"settings", true, false, {"hide settings"}},
      {"studio", true, false, {"hide studio"}},
      {"main", true, false, {"hide main"}},
  };
  for (const auto& c : cases) {
    // A new host for each row, since a tray set for one row would otherwise still be there in the
    // next.
    FakeWebHost host = host_with({"main", "settings", "onboarding", "studio"});
    // A row with tray_built false leaves host.tray unset; tray_embedded alone must not count as a
    // usable tray.
    if (c.tray_built) host.tray = TraySpec{};
    host.tray_embedded = c.tray_embedded;
    EXPECT_TRUE(hide_on_close(host, c.label));
    EXPECT_EQ(host.take_calls(), c.calls) << c.label << " tray " << c.tray_built << c.tray_embedded;
  }
}

}  // namespace
}  // namespace shell
