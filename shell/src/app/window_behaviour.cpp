/*
 * Turns tray clicks and close requests into window operations on a WebHost, addressed by label,
 * and places the overlay. tray_spec binds its two handlers to the host by reference, so the host
 * must outlive the spec; they end in show_window or in a TrayActions callback.
 */
#include "app/window_behaviour.hpp"

namespace shell {

namespace {
constexpr int kOverlayMarginPx = 72;  // above the monitor's bottom edge, at scale 1
}  // namespace

TraySpec tray_spec(WebHost& host, TrayActions actions) {
  TraySpec spec;
  spec.tooltip = "Quillory";
  spec.items = {
      {"header", "Quillory", false},        {"open", "Открыть Quillory", true},
      {"settings", "Настройки", true},      {"diagnostics", "Диагностический отчёт", true},
      {"history", "Папка истории", true},   {"", "", true},
      {"quit", "Выход", true},
  };
  spec.menu_on_left_click = false;
  spec.on_menu = [&host, actions](const std::string& id) { on_tray_menu(host, actions, id); };
  spec.on_event = [&host](const TrayEvent& event) { on_tray_event(host, event); };
  return spec;
}

void on_tray_menu(WebHost& host, const TrayActions& actions, const std::string& id) {
  if (id == "open") {
    show_window(host, "main");
  } else if (id == "settings") {
    show_window(host, "settings");
  } else if (id == "diagnostics") {
    show_window(host, "settings");
    (void)host.emit(kGotoDiagnostics, nullptr);
  } else if (id == "history") {
    if (actions.open_data_folder) actions.open_data_folder();
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  }
}

void on_tray_event(WebHost& host, const TrayEvent& event) {
  // A click arrives as a press and a release; reacting to the release alone shows the window once.
  if (event.kind == TrayEvent::Kind::click && event.button == MouseButton::left && event.state == ButtonState::up)
    show_window(host, "main");
}

void show_window(WebHost& host, const std::string& label) {
  // The order below matters: on GTK, focus returns false for a window that is not visible, so show
  // must run first.
  if (!host.exists(label)) return;
  (void)host.unminimize(label);
  (void)host.show(label);
  (void)host.focus(label);
}

bool hide_on_close(WebHost& host, const std::string& label) {
  (void)host.hide(label);
  if (label == "onboarding" && !host.tray_shown()) show_window(host, "main");
  return true;
}

std::pair<std::int32_t, std::int32_t> overlay_position(const Monitor& monitor, const PhysicalSize& outer) {
  // A 640 by 96 overlay on a 1920 by 1080 monitor at the origin, scale 1, gets x = (1920 - 640) /
  // 2 = 640 and y = 1080 - 96 - 72 = 912; at scale 1.25 the margin is 90.
  const auto margin = static_cast<std::int32_t>(kOverlayMarginPx * monitor.scale);  // truncates toward zero
  const std::int32_t x = monitor.x + (monitor.width - outer.width) / 2;
  const std::int32_t y = monitor.y + monitor.height - outer.height - margin;
  return {x, y};
}

// Click-through comes first, so it is already requested if the monitor or size turns out unknown.
void prepare_overlay(WebHost& host) {
  const std::string label = "overlay";
  if (!host.exists(label)) return;
  (void)host.set_ignore_pointer(label, true);
  auto monitor = host.current_monitor(label);
  if (!monitor) return;
  auto size = host.outer_size(label);
  if (!size) return;
  auto [x, y] = overlay_position(*monitor, *size);
  (void)host.set_position(label, x, y);
}

}  // namespace shell
