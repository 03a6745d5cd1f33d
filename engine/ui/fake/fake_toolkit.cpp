/*
 * Simulates a desktop on a manual clock: one mutex-guarded State holds the clock, timers, popup
 * and settings contents, and the desktop, toolkit and views share it through a shared_ptr. The
 * thread inside run() executes due timers and otherwise sleeps on the condition variable. A test
 * thread calls advance(), which steps the clock from one due time to the next and waits after each
 * step until the loop is idle. User actions that need the loop's thread are queued as timers due
 * now. Callbacks run with the mutex released, because they call back into methods that lock it.
 */
#include "ui/fake/fake_toolkit.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace ui::fake {

// Outlives the FakeDesktop while a toolkit, view or loader still holds it. Everything in it is
// read and written under mu; cv is notified when a timer is added, the clock moves or the loop
// changes state.
struct FakeDesktop::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  Size screen;
  Size popup_size;
  std::string load_error, window_error;
  bool opacity_refused = false;

  long long now_ms = 0;
  struct Timer {
    long long due_ms;
    std::function<void()> fn;
  };
  std::map<std::pair<long long, TimerId>, Timer> timers;  // by due time, then creation
  // Maps a timer's id to its due time, the other half of its key in `timers`; cancel() needs it to
  // find the entry. The two maps must change together.
  std::map<TimerId, long long> due_of;
  TimerId next_id = 1;
  int toolkits_alive = 0;
  bool loop_running = false;
  // True while a callback runs. Its timer has already left `timers` by then, so without this flag
  // settle() would return before the callback had finished.
  bool executing = false;
  bool quit = false;
  bool torn_down = false;

  PopupState popup;
  std::vector<std::string> shown;
  std::set<std::string> threads;

  bool has_settings = false;
  SettingsLayout layout;
  std::vector<FieldState> fields;
  bool autostart = false;
  std::string search, status, history;
  SettingsHandlers handlers;

  // Under mu.
  void touch() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threads.insert(name);
  }
  // Ids only grow, so timers with the same due time run in the order they were made: (100, 3)
  // comes before (100, 4). The notification wakes a loop that is asleep.
  TimerId add_timer(long long due, std::function<void()> fn) {
    const TimerId id = next_id++;
    timers.emplace(std::make_pair(due, id), Timer{due, std::move(fn)});
    due_of[id] = due;
    cv.notify_all();
    return id;
  }
  bool due_now() const { return !timers.empty() && timers.begin()->first.first <= now_ms; }
  // Waits until the loop has run every timer due now (or is not there to run them).
  void settle(std::unique_lock<std::mutex>& lock) {
    // The wait gives up after 10 seconds, so a stuck callback cannot hang a test for good. The
    // result is dropped and callers go on either way.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !loop_running || (!executing && !due_now()); });
  }
};

namespace {

using State = FakeDesktop::State;

class FakePopup : public Popup {
 public:
  explicit FakePopup(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Clears only these two flags; the last text, dot and position stay readable after the popup is
  // gone.
  ~FakePopup() override {
    std::lock_guard l(s_->mu);
    s_->touch();
    s_->popup.exists = false;
    s_->popup.visible = false;
  }
  bool set_opacity(double opacity) override {
    std::lock_guard l(s_->mu);
    s_->touch();
    // A refusal leaves the recorded opacity as it was.
    if (s_->opacity_refused) return false;
    s_->popup.opacity = opacity;
    return true;
  }
  void set_dot(std::string_view colour) override { edit([&](PopupState& p) { p.dot = colour; }); }
  void set_text(std::string_view text) override { edit([&](PopupState& p) { p.text = text; }); }
  Size size() override {
    std::lock_guard l(s_->mu);
    s_->touch();
    return s_->popup_size;
  }
  void move(int x, int y) override { edit([&](PopupState& p) { p.x = x, p.y = y; }); }
  void show() override {
    std::lock_guard l(s_->mu);
    s_->touch();
    s_->popup.visible = true;
    // Records the text at each call, even if the popup is already visible. A set_text() after
    // show() is not added until the next show().
    s_->shown.push_back(s_->popup.text);
  }
  void hide() override { edit([](PopupState& p) { p.visible = false; }); }

 private:
  template <typename F>
  void edit(F&& f) {
    // `f` runs under the mutex, which is not recursive, so it may touch only the PopupState it is
    // given.
    std::lock_guard l(s_->mu);
    s_->touch();
    f(s_->popup);
  }
  std::shared_ptr<State> s_;
};

class FakeSettings : public SettingsView {
 public:
  explicit FakeSettings(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~FakeSettings() override {
    std::lock_guard l(s_->mu);
    // Drops the handlers and what they captured; a later press() then finds them empty and does
    // nothing.
    s_->handlers = {};
  }
  std::vector<FieldState> fields() override {
    std::lock_guard l(s_->mu);
    return s_->fields;
  }
  bool autostart() override {
    std::lock_guard l(s_->mu);
    return s_->autostart;
  }
  std::string search_text() override {
    std::lock_guard l(s_->mu);
    return s_->search;
  }
  void set_status(std::string_view text) override {
    std::lock_guard l(s_->mu);
    s_->status = text;
  }
  void set_history(std::string_view text) override {
    std::lock_guard l(s_->mu);
    s_->history = text;
  }
  void set_handlers(SettingsHandlers handlers) override {
    std::lock_guard l(s_->mu);
    s_->handlers = std::move(handlers);
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeToolkit : public Toolkit {
 public:
  explicit FakeToolkit(std::shared_ptr<State> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    s_->touch();
    ++s_->toolkits_alive;
  }
  ~FakeToolkit() override {
    std::lock_guard l(s_->mu);
    s_->touch();
    --s_->toolkits_alive;
    // Wakes an advance() that waits for a loop to start; with no toolkit left it need not wait.
    s_->cv.notify_all();
  }
  std::unique_ptr<Popup> create_popup(const PopupLook& look) override {
    std::lock_guard l(s_->mu);
    s_->touch();
    if (!s_->window_error.empty()) throw ToolkitError(s_->window_error);
    // One PopupState serves the whole desktop: a new popup starts from the defaults, while the
    // list of shown texts carries on.
    s_->popup = PopupState{};
    s_->popup.exists = true;
    s_->popup.dot = look.first_dot;
    s_->popup.look = look;
    return std::make_unique<FakePopup>(s_);
  }
  std::unique_ptr<SettingsView> create_settings(const SettingsLayout& layout) override {
    std::lock_guard l(s_->mu);
    s_->touch();
    if (!s_->window_error.empty()) throw ToolkitError(s_->window_error);
    s_->has_settings = true;
    s_->layout = layout;
    s_->fields.clear();
    // Keeps the layout's order, so the index given to type() and tick() is the field's place in
    // the layout.
    for (const FormField& f : layout.fields) s_->fields.push_back({f.text, f.checked});
    s_->autostart = layout.autostart;
    return std::make_unique<FakeSettings>(s_);
  }
  Size screen_size() override {
    std::lock_guard l(s_->mu);
    s_->touch();
    return s_->screen;
  }
  TimerId after(int delay_ms, std::function<void()> fn) override {
    std::lock_guard l(s_->mu);
    s_->touch();
    // Due on the manual clock: at 500, a delay of 200 gives 700, and a delay of 0 is due at once.
    return s_->add_timer(s_->now_ms + delay_ms, std::move(fn));
  }
  bool cancel(TimerId id) override {
    std::lock_guard l(s_->mu);
    s_->touch();
    const auto it = s_->due_of.find(id);
    // A timer leaves both maps before its callback starts, so cancelling one that has run or is
    // running answers false.
    if (it == s_->due_of.end()) return false;
    s_->timers.erase({it->second, id});
    s_->due_of.erase(it);
    return true;
  }
  void update_idletasks() override {
    std::lock_guard l(s_->mu);
    s_->touch();
  }
  void run() override {
    std::unique_lock l(s_->mu);
    s_->touch();
    s_->loop_running = true;
    s_->cv.notify_all();
    while (!s_->quit && !s_->torn_down) {
      if (!s_->due_now()) {
        // No deadline is needed: time passes only when advance() moves it and notifies.
        s_->cv.wait(l);
        continue;
      }
      auto first = s_->timers.begin();
      // The function is moved out and both entries erased before unlocking, since the callback may
      // itself call after() or cancel() and change the maps.
      std::function<void()> fn = std::move(first->second.fn);
      s_->due_of.erase(first->first.second);
      s_->timers.erase(first);
      s_->executing = true;
      l.unlock();
      fn();
      l.lock();
      s_->executing = false;
      s_->cv.notify_all();
    }
    // Reset on the way out so that a later run() can loop again. A quit() made before run() makes
    // that run() return at once.
    s_->quit = false;
    s_->loop_running = false;
    s_->cv.notify_all();
  }
  void quit() override {
    std::lock_guard l(s_->mu);
    s_->touch();
    s_->quit = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

FakeDesktop::FakeDesktop(Size screen, Size popup) : s_(std::make_shared<State>()) {
  s_->screen = screen;
  s_->popup_size = popup;
}

FakeDesktop::~FakeDesktop() {
  std::lock_guard l(s_->mu);
  // Does not wait for the loop: it ends by itself once its current callback returns, on the State
  // it still shares.
  s_->torn_down = true;
  s_->cv.notify_all();
}

ToolkitLoader FakeDesktop::loader(std::string name) const {
  // The lambda holds the State itself, so the loader may be used after the desktop is gone. The
  // lock's scope ends before FakeToolkit is built, because its constructor takes the same mutex.
  return {std::move(name), [s = s_]() -> std::unique_ptr<Toolkit> {
            {
              std::lock_guard l(s->mu);
              if (!s->load_error.empty()) throw ToolkitError(s->load_error);
            }
            return std::make_unique<FakeToolkit>(s);
          }};
}

void FakeDesktop::fail_load(std::string error) {
  std::lock_guard l(s_->mu);
  s_->load_error = std::move(error);
}

void FakeDesktop::fail_window(std::string error) {
  std::lock_guard l(s_->mu);
  s_->window_error = std::move(error);
}

void FakeDesktop::refuse_opacity() {
  std::lock_guard l(s_->mu);
  s_->opacity_refused = true;
}

void FakeDesktop::set_popup_size(Size size) {
  std::lock_guard l(s_->mu);
  s_->popup_size = size;
}

// With timers at 100 and 250, advance(300) from 0 stops at 100, at 250 and then at 300. A timer
// set during the step at 100 for 50 later is due at 150 and runs in the same call. Must not be
// called from a callback: `executing` would stay true and the wait would run its full 10 seconds.
void FakeDesktop::advance(int ms) {
  std::unique_lock l(s_->mu);
  s_->cv.wait_for(l, std::chrono::seconds(10), [&] { return s_->toolkits_alive == 0 || s_->loop_running; });
  const long long target = s_->now_ms + ms;
  s_->settle(l);
  while (!s_->timers.empty() && s_->timers.begin()->first.first <= target && s_->loop_running) {
    // max() keeps the clock from going back for a timer that is already overdue.
    s_->now_ms = std::max(s_->now_ms, s_->timers.begin()->first.first);
    s_->cv.notify_all();
    s_->settle(l);
  }
  s_->now_ms = target;
}

long long FakeDesktop::now_ms() const {
  std::lock_guard l(s_->mu);
  return s_->now_ms;
}

void FakeDesktop::on_loop(std::function<void()> fn) {
  {
    std::unique_lock l(s_->mu);
    s_->cv.wait_for(l, std::chrono::seconds(10), [&] { return s_->loop_running; });
    // Due now but with the newest id, so timers already due run first. The lock is released before
    // advance(0), which takes it again and waits for `fn`.
    s_->add_timer(s_->now_ms, std::move(fn));
  }
  advance(0);
}

void FakeDesktop::close_window() {
  on_loop([s = s_] {
    std::lock_guard l(s->mu);
    // Needs no notification: this runs on the loop's own thread, which tests `quit` as soon as the
    // callback returns.
    s->quit = true;
  });
}

PopupState FakeDesktop::popup() const {
  std::lock_guard l(s_->mu);
  return s_->popup;
}

std::vector<std::string> FakeDesktop::shown() const {
  std::lock_guard l(s_->mu);
  return s_->shown;
}

bool FakeDesktop::loop_running() const {
  std::lock_guard l(s_->mu);
  return s_->loop_running;
}

std::set<std::string> FakeDesktop::toolkit_threads() const {
  std::lock_guard l(s_->mu);
  return s_->threads;
}

bool FakeDesktop::has_settings() const {
  std::lock_guard l(s_->mu);
  return s_->has_settings;
}

SettingsLayout FakeDesktop::settings_layout() const {
  std::lock_guard l(s_->mu);
  return s_->layout;
}

void FakeDesktop::type(std::size_t field, std::string text) {
  std::lock_guard l(s_->mu);
  // at() throws std::out_of_range for an index beyond the layout's fields.
  s_->fields.at(field).text = std::move(text);
}

void FakeDesktop::tick(std::size_t field, bool checked) {
  std::lock_guard l(s_->mu);
  s_->fields.at(field).checked = checked;
}

void FakeDesktop::tick_autostart(bool checked) {
  std::lock_guard l(s_->mu);
  s_->autostart = checked;
}

void FakeDesktop::type_search(std::string text) {
  std::lock_guard l(s_->mu);
  s_->search = std::move(text);
}

void FakeDesktop::press(Button button) {
  on_loop([s = s_, button] {
    std::function<void()> handler;
    {
      std::lock_guard l(s->mu);
      // The handler is copied under the lock and called after it, since it may call set_status()
      // or fields(), which lock again. Both Button::search and Button::enter_in_search end in the
      // search handler.
      handler = button == Button::save     ? s->handlers.save
                : button == Button::report ? s->handlers.report
                                           : s->handlers.search;
    }
    if (handler) handler();
  });
}

std::string FakeDesktop::status() const {
  std::lock_guard l(s_->mu);
  return s_->status;
}

std::string FakeDesktop::history() const {
  std::lock_guard l(s_->mu);
  return s_->history;
}

}  // namespace ui::fake
