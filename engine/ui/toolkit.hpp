// toolkit.hpp: the windowing toolkit under the legacy windows: the status overlay's popup
// (a borderless, always-on-top window with opacity that never takes the focus, holding a dot
// and a label), the settings window (a notebook of a form grid and a history tab), timers
// and the event loop. Backends: GTK 3 (ui/gtk), Win32 (ui/win32), none (ui/none); the fake
// (ui/fake) runs on a manual clock for tests.
//
// Threading: a Toolkit and every object it creates belong to the thread that loaded it; they
// are used and released there only, timers included. Nothing here is thread-safe.
// Failures: loading throws ToolkitError (no display, no library); the objects' calls throw
// ToolkitError for a toolkit failure, except where a result says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class ToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

/// The overlay popup's fixed look: a container with inner space, a dot canvas and a label.
struct PopupLook {
  std::string background = "#1e1e1e";
  std::string text_colour = "#f0f0f0";
  std::string first_dot = "#888888";  // until the first status
  std::string font_family = "Segoe UI";
  int font_size_pt = 10;
  int pad_x = 10;  // left and right of the content
  int pad_y = 6;   // above and below
  int dot_px = 12;  // the canvas; the circle fills (2, 2) to (11, 11)
  int label_gap_px = 8;
  double opacity = 0.92;
};

/// The overlay window. Created hidden; showing it never activates it or moves the focus.
class Popup {
 public:
  virtual ~Popup() = default;  // destroys the window
  /// False when the toolkit refuses (the window stays opaque).
  virtual bool set_opacity(double opacity) = 0;
  /// Clears the canvas and draws the filled circle in `colour` ("#rrggbb"), no outline.
  virtual void set_dot(std::string_view colour) = 0;
  virtual void set_text(std::string_view text) = 0;
  /// The current size (0 × 0 while the toolkit has not laid it out).
  virtual Size size() = 0;
  virtual void move(int x, int y) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
};

enum class FieldKind { combo, check, entry, integer };

/// One row of the settings form as the window shows it.
struct FormField {
  std::string label;
  FieldKind kind = FieldKind::entry;
  std::vector<std::string> choices;  // combo rows; the box stays editable
  std::string text;                  // initial text (combo, entry, integer)
  bool checked = false;              // initial state (check)
};

/// The settings window: a notebook with the form tab (a two-column grid of the fields, the
/// autostart box, the two buttons, the status line) and the history tab (a search bar with
/// its button, Enter bound to it, over a read-only text area that wraps at words).
struct SettingsLayout {
  std::string title;
  Size min_size;
  std::string form_tab;
  std::string history_tab;
  std::vector<FormField> fields;
  std::string autostart_label;
  bool autostart = false;
  std::string report_button;  // left, under the grid
  std::string save_button;    // right
  std::string search_button;
  std::string status_colour;
  std::string font_family = "Segoe UI";  // of the history area
  int font_size_pt = 10;
};

/// What a form control holds now.
struct FieldState {
  std::string text;
  bool checked = false;
  bool operator==(const FieldState&) const = default;
};

struct SettingsHandlers {
  std::function<void()> save;
  std::function<void()> report;
  std::function<void()> search;  // the button and Enter in the search field
};

class SettingsView {
 public:
  virtual ~SettingsView() = default;
  /// The controls' values, in the layout's order.
  virtual std::vector<FieldState> fields() = 0;
  virtual bool autostart() = 0;
  virtual std::string search_text() = 0;
  virtual void set_status(std::string_view text) = 0;
  /// Replaces the history area's text (the area stays read-only for the user).
  virtual void set_history(std::string_view text) = 0;
  virtual void set_handlers(SettingsHandlers handlers) = 0;
};

using TimerId = std::uint64_t;

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual std::unique_ptr<Popup> create_popup(const PopupLook& look) = 0;
  /// Closing this window ends run().
  virtual std::unique_ptr<SettingsView> create_settings(const SettingsLayout& layout) = 0;
  virtual Size screen_size() = 0;
  /// Runs `fn` once on this thread after `delay_ms`.
  virtual TimerId after(int delay_ms, std::function<void()> fn) = 0;
  /// False when the timer has run already or is unknown.
  virtual bool cancel(TimerId id) = 0;
  /// Lets the toolkit finish pending layout, so sizes are current.
  virtual void update_idletasks() = 0;
  /// The event loop, until quit() or the settings window is closed.
  virtual void run() = 0;
  virtual void quit() = 0;
};

/// A toolkit by name ("GTK", "Win32"), loaded on the thread that will use it.
struct ToolkitLoader {
  std::string name;
  std::function<std::unique_ptr<Toolkit>()> load;  // throws ToolkitError
};

/// The backend this build carries.
ToolkitLoader native_toolkit();

}  // namespace ui
