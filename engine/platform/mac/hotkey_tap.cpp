// hotkey_tap.cpp: the hotkeys' event tap: its thread and run loop, the stop that reaches a
// loop not yet running, and the held modifier keys.
#include <chrono>
#include <exception>
#include <thread>

#include "base/log.hpp"
#include "platform/mac_input.hpp"

namespace platform::mac {
namespace {

core::log::Logger& log_() { return core::log::get("orvel.hotkeys"); }

}  // namespace

HotkeyTap::~HotkeyTap() { stop(); }

void HotkeyTap::start(std::shared_ptr<Quartz> quartz, Handlers handlers) {
  if (thread_.joinable()) thread_.join();
  quartz_ = std::move(quartz);
  handlers_ = std::move(handlers);
  key_down_ = quartz_->constant("kCGEventKeyDown").value_or(10);
  flags_changed_ = quartz_->constant("kCGEventFlagsChanged").value_or(12);
  event_mask_ = quartz_->event_mask_bit(key_down_) | quartz_->event_mask_bit(flags_changed_);
  held_.clear();
  thread_ = core::NamedThread("orvel-hotkeys-mac", [this](std::stop_token stop) {
    try {
      run_(stop);
    } catch (const std::exception& e) {
      log_().error("hotkeys(mac): поток хоткеев завершился: %s", e.what());
    } catch (...) {
      log_().error("hotkeys(mac): поток хоткеев завершился: %s", "неизвестная ошибка");
    }
  });
}

void HotkeyTap::run_(const std::stop_token& stop) {
  const std::uintptr_t tap = quartz_->tap_create(
      event_mask_, [this](std::int64_t etype, std::int64_t keycode, std::uint64_t flags) { on_tap_(etype, keycode, flags); });
  if (!tap) {
    if (handlers_.on_started) handlers_.on_started(false);
    return;
  }
  tap_ = tap;
  run_loop_ = quartz_->run_loop_get_current();
  quartz_->add_tap_to_current_run_loop(tap);
  quartz_->tap_enable(tap, true);
  if (handlers_.on_started) handlers_.on_started(true);
  if (stop.stop_requested()) return;  // stopped before the loop ran: a stop sent now would be lost
  quartz_->run_loop_run();
}

void HotkeyTap::track_modifier_(std::int64_t keycode, std::uint64_t flags) {
  // A flags-changed event flips its key, and a clear group flag releases every key of the group.
  const auto group = group_of_keycode(keycode);
  if (!group) return;
  const std::uint64_t mask = flag_mask(*quartz_, *group);
  if (mask && !(flags & mask)) {
    for (int k : keycodes_of_group(*group)) held_.erase(k);
  } else if (!held_.erase(keycode)) {
    held_.insert(keycode);
  }
}

void HotkeyTap::on_tap_(std::int64_t event_type, std::int64_t keycode, std::uint64_t flags) {
  try {
    if (event_type != key_down_ && event_type != flags_changed_) {
      if (const auto tap = tap_.load()) quartz_->tap_enable(tap, true);  // the system disabled the tap
      return;
    }
    const bool flags_event = event_type == flags_changed_;
    if (flags_event) track_modifier_(keycode, flags);
    if (handlers_.on_event) handlers_.on_event(Event{flags_event ? Kind::FlagsChanged : Kind::KeyDown, keycode, flags});
  } catch (const std::exception& e) {
    log_().exception("hotkeys(mac): ошибка в обработчике события: %s", e.what());
  }
}

void HotkeyTap::stop() {
  if (thread_.joinable()) {
    // The thread uses this object until it ends, so it is never let go. A stop that reaches
    // the run loop before the loop runs is lost: the loop is told again until the thread ends.
    thread_.request_stop();
    const auto slow = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool warned = false;
    while (!thread_.finished()) {
      if (const auto rl = run_loop_.load(); rl && quartz_) {
        try {
          quartz_->run_loop_stop(rl);
        } catch (const std::exception& e) {
          log_().debug("hotkeys(mac): stop: %s", e.what());
        }
      }
      if (!warned && std::chrono::steady_clock::now() > slow) {
        log_().warning("hotkeys(mac): поток хоткеев не остановился за 1 с — жду его");
        warned = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
  }
  if (quartz_) {
    try {
      if (const auto tap = tap_.load()) quartz_->tap_enable(tap, false);
    } catch (const std::exception& e) {
      log_().debug("hotkeys(mac): stop: %s", e.what());
    }
  }
  tap_ = 0;
  run_loop_ = 0;
}

}  // namespace platform::mac
