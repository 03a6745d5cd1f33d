// fake_toolkit.hpp: a toolkit for tests, on a manual clock. Its event loop runs on the thread
// that calls run(), like a real one; the test moves time with advance(), which runs every
// timer due by then on the loop's thread and returns once they have run. What the windows
// show, and which threads touched the toolkit, can be read from any thread.
// Tests and benchmarks only: the engine program never links it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui/toolkit.hpp"

namespace ui::fake {

struct PopupState {
  bool exists = false;
  bool visible = false;
  std::string dot;
  std::string text;
  int x = 0;
  int y = 0;
  double opacity = 1.0;
  PopupLook look;
};

class FakeDesktop {
 public:
  explicit FakeDesktop(Size screen = {1920, 1080}, Size popup = {150, 32});
  ~FakeDesktop();  // ends a loop that still runs
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  /// Loads a toolkit on this desktop under `name`.
  ToolkitLoader loader(std::string name = "Fake") const;
  /// From now on loading throws ToolkitError(`error`) / creating a window does.
  void fail_load(std::string error);
  void fail_window(std::string error);
  void refuse_opacity();
  /// The popup reports this size (0 × 0: not laid out).
  void set_popup_size(Size size);

  /// Moves the clock by `ms`, running each timer due on the loop's thread, in time order.
  /// Waits first for a loaded toolkit to enter its loop (or to end).
  void advance(int ms);
  long long now_ms() const;
  /// Runs `fn` on the loop's thread now and waits for it (a user's click or key).
  void on_loop(std::function<void()> fn);
  /// Closes the settings window: its run() returns.
  void close_window();

  PopupState popup() const;
  /// The label of every show of the popup, in order.
  std::vector<std::string> shown() const;
  bool loop_running() const;
  /// The names of the threads that made toolkit calls.
  std::set<std::string> toolkit_threads() const;
  /// The settings window: its layout once created, and what a user does in it.
  bool has_settings() const;
  SettingsLayout settings_layout() const;
  void type(std::size_t field, std::string text);
  void tick(std::size_t field, bool checked);
  void tick_autostart(bool checked);
  void type_search(std::string text);
  enum class Button { save, report, search, enter_in_search };
  /// Presses it on the loop's thread and waits for the handler.
  void press(Button button);
  std::string status() const;
  std::string history() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ui::fake
