// overlay.hpp: the engine's own fallback windows used when it runs without the desktop
// shell: the legacy status overlay, the overlay that does nothing and the tray stub.
// This build has no native window toolkit: the legacy overlay keeps its queue of statuses
// for a window thread that `start` cannot create (it reports that once, as a warning).
//
// Threading: every operation may be called from any thread and returns at once.
// Failure: nothing here throws.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/dictation/status_overlay.hpp"

namespace ui {

/// The statuses the legacy window shows.
inline constexpr const char* kStatusRecording = "Запись";
inline constexpr const char* kStatusCommandRecording = "Команда — запись";
inline constexpr const char* kStatusProcessing = "Обработка";
inline constexpr const char* kStatusCommandLocal = "Команда · локально";
inline constexpr const char* kStatusCommandCloud = "Команда · ОБЛАКО";
inline constexpr const char* kStatusDone = "Готово";
inline constexpr const char* kStatusError = "Ошибка";
inline constexpr const char* kStatusHidden = "";

class Overlay : public core::StatusOverlay {
 public:
  Overlay(bool enabled, std::string corner);

  /// Would open the window on its own thread; this build has none (warning, no thread).
  void start();
  void stop() {}

  void on_state(core::State, core::State, const core::JobPtr&) override {}  // explicit calls only
  void recording() override { queue(kStatusRecording); }
  void command_recording() override { queue(kStatusCommandRecording); }
  void command_backend(bool is_cloud) override { queue(is_cloud ? kStatusCommandCloud : kStatusCommandLocal); }
  void processing() override { queue(kStatusProcessing); }
  void done() override { queue(kStatusDone); }
  void error(const std::string&) override { queue(kStatusError); }  // the reason is not shown
  void hide() override { queue(kStatusHidden); }
  bool enabled() const override { return enabled_; }

  const std::string& corner() const { return corner_; }
  /// Statuses queued and not yet taken by a window thread, oldest first.
  std::vector<std::string> pending() const;

 private:
  void queue(const char* status);

  static constexpr std::size_t kMaxQueued = 64;  // no window drains the queue in this build
  const bool enabled_;
  const std::string corner_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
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
