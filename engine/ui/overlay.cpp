/*
 * Shows the latest dictation status in a small popup owned by a separate toolkit thread.
 * set_status() only appends to a queue in Shared; on the toolkit thread Window's tick drains it,
 * keeps the newest entry, looks up its style and redraws. start() must come first, because
 * statuses are dropped until the thread has loaded a toolkit. stop() raises a flag that the tick
 * reads, then waits on a condition variable for the thread to report its end.
 */
#include "ui/overlay.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>

#include "base/log.hpp"

namespace ui {

namespace {

core::log::Logger& logger() { return core::log::get("orvel.overlay"); }

// "hidden" must stay the last row, since style_of() returns the last row for names it doesn't
// find.
constexpr std::array<StatusStyle, 8> kStyles{{
    {"recording", "#e8503a", "Запись", 0},
    {"command_recording", "#a05ce8", "Команда — запись", 0},
    {"processing", "#e0a200", "Обработка", 0},
    {"command_local", "#7a5cff", "Команда · локально", 0},
    {"command_cloud", "#2e8bd9", "Команда · ОБЛАКО", 0},
    {"done", "#3ba55d", "Готово", 900},
    {"error", "#c0392b", "Ошибка", 1600},
    {"hidden", "", "", 0},
}};

// About 25 ticks of 80 ms, so a thread that is still ticking sees the request well within it.
constexpr auto kStopWait = std::chrono::milliseconds(2000);
// Loading a toolkit is a library load and a display connection; a display that never answers
// must not hold the engine's start-up.
constexpr auto kLoadWait = std::chrono::seconds(5);

}  // namespace

const StatusStyle& style_of(std::string_view status) {
  for (const StatusStyle& s : kStyles) {
    if (s.status == status) return s;
  }
  return kStyles.back();
}

// Only the letters 'l' and 't' are looked for, so any other text means bottom right. With "br", an
// unreported 0x0 size and a 1920x1080 screen, x is 1920 - 140 - 24 = 1756 and y is 1080 - 32 - 24
// - 40 = 984.
Point place(std::string_view corner, Size window, Size screen) {
  const int w = window.width != 0 ? window.width : 140;
  const int h = window.height != 0 ? window.height : 32;
  const bool left = corner.find('l') != std::string_view::npos;
  const bool top = corner.find('t') != std::string_view::npos;
  return {left ? kMarginPx : screen.width - w - kMarginPx, top ? kMarginPx : screen.height - h - kMarginPx - kTaskbarPx};
}

// Owned jointly by the Overlay and its thread, so it outlives whichever goes first. `mu` guards
// `queue` and `ended`; the two atomics are read without it.
struct Overlay::Shared {
  std::mutex mu;
  std::deque<std::string> queue;
  std::condition_variable ended_cv;
  bool ended = false;
  std::atomic<bool> accepting{false};  // a thread is there to take the queue
  std::atomic<bool> stop_requested{false};
};

// Everything on the toolkit thread: the window, its ticks and timers.
class Overlay::Window {
 public:
  Window(Shared& shared, std::string corner, Toolkit& tk, std::string name)
      : shared_(shared), corner_(std::move(corner)), tk_(tk), name_(std::move(name)) {}

  // Blocks in tk_.run() until poll() asks the toolkit to quit. The popup is placed and hidden
  // before the first tick is scheduled, so no status can be applied to a half-prepared window.
  void run() {
    try {
      root_ = tk_.create_popup(PopupLook{});
      try {
        root_->set_opacity(PopupLook{}.opacity);
      } catch (const ToolkitError&) {
        // an opaque window then
      }
      running_ = true;
      tk_.update_idletasks();
      position();
      root_->hide();
      schedule_tick();
      tk_.run();
    } catch (const std::exception& e) {
      logger().warning("overlay: ошибка %s-потока: %s", name_, std::string(e.what()));
    }
    running_ = false;
    // The popup goes while tk_ still exists; the thread resets the toolkit only after this
    // returns.
    root_.reset();
  }

 private:
  void schedule_tick() {
    tk_.after(kTickMs, [this] { poll(); });
  }

  void poll() {
    // Checked before the queue, so statuses still waiting at shutdown are dropped. Returning
    // without schedule_tick() ends the chain of ticks.
    if (shared_.stop_requested.load()) {
      if (root_) {
        try {
          tk_.quit();
        } catch (const std::exception& e) {
          logger().debug("overlay: quit: %s", std::string(e.what()));
        }
      }
      return;
    }
    std::optional<std::string> last;
    {
      std::lock_guard lock(shared_.mu);
      // If "recording", "processing" and "done" arrive within one tick, only "done" is taken. The
      // lock ends before apply(), so callers of set_status() never wait for drawing.
      if (!shared_.queue.empty()) last = std::move(shared_.queue.back());
      shared_.queue.clear();
    }
    if (last) {
      try {
        apply(*last);
      } catch (const std::exception& e) {
        // The next status starts afresh: the tick goes on.
        logger().debug("overlay: статус %s не показан: %s", *last, std::string(e.what()));
      }
    }
    if (root_ && running_) schedule_tick();
  }

  void apply(const std::string& status) {
    const StatusStyle& style = style_of(status);
    if (!root_) return;
    // A hide left over from an earlier status would close the new one: "done" at 0 ms sets a hide
    // for 900 ms, which would hit a "recording" shown at 500 ms.
    if (hide_id_) {
      tk_.cancel(*hide_id_);  // false when it has run already
      hide_id_.reset();
    }
    if (style.colour.empty()) {
      root_->hide();
      return;
    }
    root_->set_dot(style.colour);
    root_->set_text(style.label);
    // Labels differ in length, so pending layout is processed before position() reads the window's
    // size.
    tk_.update_idletasks();
    position();
    root_->show();
    if (style.auto_hide_ms > 0) {
      hide_id_ = tk_.after(style.auto_hide_ms, [this] {
        if (root_) root_->hide();
      });
    }
  }

  // A failure here is only logged, so a popup that can't be moved is still shown where it is.
  void position() {
    try {
      const Point at = place(corner_, root_->size(), tk_.screen_size());
      root_->move(at.x, at.y);
    } catch (const std::exception& e) {
      logger().debug("overlay: position: %s", std::string(e.what()));
    }
  }

  Shared& shared_;
  const std::string corner_;
  Toolkit& tk_;
  const std::string name_;
  std::unique_ptr<Popup> root_;
  std::optional<TimerId> hide_id_;
  bool running_ = false;
};

Overlay::Overlay(bool enabled, std::string corner, ToolkitLoader toolkit)
    : enabled_(enabled), corner_(std::move(corner)), toolkit_(std::move(toolkit)), shared_(std::make_shared<Shared>()) {}

Overlay::~Overlay() { stop(); }

// Does nothing when disabled or while a thread is held. Otherwise it waits up to kLoadWait for the
// loader's answer, carried by the promise: nullopt means loaded, a string is the reason for
// failure.
void Overlay::start() {
  if (!enabled_.load() || thread_.joinable()) return;
  shared_->stop_requested = false;
  std::promise<std::optional<std::string>> loaded;
  std::future<std::optional<std::string>> load_result = loaded.get_future();
  // Captures copies and the shared pointer but never `this`, because stop() may leave this thread
  // running after the Overlay is gone.
  thread_ = core::NamedThread("orvel-overlay", [shared = shared_, corner = corner_, toolkit = toolkit_,
                                                 loaded = std::move(loaded)]() mutable {
    std::unique_ptr<Toolkit> tk;
    try {
      tk = toolkit.load();
    } catch (const std::exception& e) {
      loaded.set_value(std::string(e.what()));
    }
    if (tk) {
      // Set before the promise is fulfilled, so a status sent right after start() returns isn't
      // dropped.
      shared->accepting = true;
      loaded.set_value(std::nullopt);
      Window(*shared, corner, *tk, toolkit.name).run();
      shared->accepting = false;
      tk.reset();  // the toolkit's last objects go on this thread too
    }
    // Runs after a failed load too, so stop() gets its signal either way. `ended` changes under
    // the mutex so the waiter can't miss the notification.
    std::lock_guard lock(shared->mu);
    shared->queue.clear();
    shared->ended = true;
    shared->ended_cv.notify_all();
  });
  std::optional<std::string> failure;
  if (load_result.wait_for(kLoadWait) == std::future_status::ready) {
    failure = load_result.get();
  } else {
    failure = "нет ответа за 5 с";
    shared_->stop_requested = true;  // should it load after all, the first tick ends it
  }
  if (failure) {
    logger().warning("overlay: %s недоступен (%s) — оверлей отключён", toolkit_.name, *failure);
    enabled_ = false;
  }
}

void Overlay::set_status(std::string_view status) {
  if (!enabled_.load(std::memory_order_relaxed) || !shared_->accepting.load(std::memory_order_acquire)) return;
  std::lock_guard lock(shared_->mu);
  shared_->queue.emplace_back(status);
}

void Overlay::stop() {
  shared_->stop_requested = true;
  if (!thread_.joinable()) return;
  std::unique_lock lock(shared_->mu);
  // The predicate covers a thread that ended before the wait began, as well as spurious wake-ups.
  const bool ended = shared_->ended_cv.wait_for(lock, kStopWait, [&] { return shared_->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
    return;
  }
  // A toolkit that does not come back: the thread holds only the shared state, so it is left
  // to end with the process rather than hold shutdown.
  logger().warning("overlay: поток не завершился за %d мс — оставлен до выхода",
                   static_cast<int>(kStopWait.count()));
  new core::NamedThread(std::move(thread_));  // NOLINT: deliberately never joined
}

}  // namespace ui
