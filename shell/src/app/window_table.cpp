/*
 * Holds the fixed window descriptions and labels as function-local statics, built on first use and
 * valid until the program ends, so callers may keep the returned references.
 */
#include "app/window_table.hpp"

namespace shell {

namespace {

// Fields not set here keep the WindowSpec defaults. A min_size of nullopt sets no minimum, as for
// onboarding, which is not resizable either.
WindowSpec page_window(std::string label, std::string page, std::string title, int w, int h,
                       std::optional<std::pair<int, int>> min_size, bool resizable = true) {
  WindowSpec s;
  s.label = std::move(label);
  s.page = std::move(page);
  s.title = std::move(title);
  s.width = w;
  s.height = h;
  s.min_size = min_size;
  s.resizable = resizable;
  return s;
}

}  // namespace

const std::vector<WindowSpec>& window_table() {
  static const std::vector<WindowSpec> table = [] {
    WindowSpec overlay;
    overlay.label = "overlay";
    overlay.page = "overlay.html";
    overlay.title = "Quillory Overlay";
    overlay.width = 640;
    overlay.height = 96;
    overlay.visible = true;
    overlay.transparent = true;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    overlay.focus = false;
    overlay.resizable = false;
    overlay.maximizable = false;
    overlay.minimizable = false;
    // Centring is off because prepare_overlay computes the overlay's place near the bottom edge.
    overlay.center = false;
    overlay.shadow = false;
    return std::vector<WindowSpec>{
        overlay,
        page_window("main", "main.html", "Quillory", 1000, 680, std::pair{760, 560}),
        page_window("settings", "settings.html", "Настройки — Quillory", 720, 560, std::pair{600, 480}),
        page_window("onboarding", "onboarding.html", "Quillory — настройка", 860, 560, std::nullopt, false),
        page_window("studio", "studio.html", "Студия — Quillory", 880, 640, std::pair{640, 520}),
    };
  }();
  return table;
}

const std::vector<std::string>& page_labels() {
  // These labels repeat those in window_table, so a window added or renamed there needs the same
  // change here.
  static const std::vector<std::string> labels{"overlay", "main", "settings", "onboarding", "studio"};
  return labels;
}

std::string page_address(const std::string& origin, const WindowSpec& window) { return origin + "/" + window.page; }

}  // namespace shell
