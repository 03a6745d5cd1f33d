// overlay.hpp: the engine's own status overlay for runs without the desktop shell (a small
// borderless always-on-top window showing the dictation's phase as a coloured dot and a
// label), the overlay that does nothing and the tray stub.
//
// Threading: every status operation may be called from any thread (the hook thread, the
// state machine's callback inside its lock) and returns at once: it only appends to a queue.
// The toolkit and each of its objects live on the thread "orvel-overlay", which takes the
// queue every 80 ms and shows the last status taken; earlier ones of the same tick are never
// shown. start() and stop() belong to one controlling thread.
// Failures: nothing here throws. A toolkit that cannot load is one warning at start(), and
// the overlay is disabled from then on; a failing window thread is one warning.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "core/dictation/status_overlay.hpp"
#include "ui/toolkit.hpp"

namespace ui {

/// One row of the status table: no colour hides the window; a delay of 0 keeps the status
/// until the next one.
struct StatusStyle {
  std::string_view status;
  std::string_view colour;
  std::string_view label;
  int auto_hide_ms;
};

/// The row of `status`; a name not in the table takes the "hidden" row.
const StatusStyle& style_of(std::string_view status);

inline constexpr int kTickMs = 80;
inline constexpr int kMarginPx = 24;
inline constexpr int kTaskbarPx = 40;  // the bottom corners also leave room for a taskbar

/// Where a window of `window` size goes on a `screen` for `corner` ("br", "bl", "tr", "tl");
/// a reported zero width or height counts as 140 or 32.
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
Point place(std::string_view corner, Size window, Size screen);

class Overlay : public core::StatusOverlay {
 public:
  /// `toolkit`: the one to load at start (default: the build's backend).
  Overlay(bool enabled, std::string corner, ToolkitLoader toolkit = native_toolkit());
  ~Overlay() override;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  /// Loads the toolkit on the new thread "orvel-overlay" and returns once it has loaded or
  /// failed; the window comes up on that thread, hidden until the first coloured status.
  void start() override;
  /// Asks the thread to end at its next tick and waits for it at most 2 s.
  void stop() override;

  void on_state(core::State, core::State, const core::JobPtr&) override {}  // explicit calls only
  void set_status(std::string_view status);
  void recording() override { set_status("recording"); }
  void command_recording() override { set_status("command_recording"); }
  void command_backend(bool is_cloud) override { set_status(is_cloud ? "command_cloud" : "command_local"); }
  void processing() override { set_status("processing"); }
  void done() override { set_status("done"); }
  void error(const std::string&) override { set_status("error"); }  // the reason is never shown
  void hide() override { set_status("hidden"); }
  bool enabled() const override { return enabled_.load(); }

  const std::string& corner() const { return corner_; }

 private:
  struct Shared;
  class Window;

  std::atomic<bool> enabled_;
  const std::string corner_;
  const ToolkitLoader toolkit_;
  std::shared_ptr<Shared> shared_;  // the queue and flags, shared with the thread
  core::NamedThread thread_;
};

class NullOverlay : public core::StatusOverlay {
 public:
  void on_state(core::State, core::State, const core::JobPtr&) override {}
  void recording() override {}
  void command_recording() override {}
  void command_backend(bool) override {}
  void processing() override {}
  void done() override {}
  void error(const std::string&) override {}
  void hide() override {}
  bool enabled() const override { return false; }
};

/// The tray stub used while the desktop shell owns the real tray: it ignores its arguments.
class NullTray {
 public:
  NullTray(std::function<void()>, std::function<std::string()>, std::string, std::string) {}
  void start() {}
  void stop() {}
};

}  // namespace ui
