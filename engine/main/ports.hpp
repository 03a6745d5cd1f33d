// ports.hpp: the seams of the application object that have no core class behind them: the
// window bridge's side it calls, the store of kept recordings, the factory of the global
// hotkeys, the evaluation channel's capture, and the threads and timers it starts.
//
// The components themselves (recorder, recogniser, inserter, cues, history, cleanup chain,
// snippets, glossary, Command Mode and transform engines, level monitor, hotkeys) are the
// core classes: their operations are virtual, so tests put doubles in their place, and the
// records they exchange are those of core/dictation/records.hpp. Every operation here is
// called the way its owner promises: the ones marked "never throws" return their failures.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/dictation/records.hpp"

namespace core {
class Hotkeys;
}

namespace orvel {

using Json = core::Json;

/// The window bridge's side that the application calls (only with the IPC overlay).
class PageBridgePort {
 public:
  virtual ~PageBridgePort() = default;
  virtual void set_last_transform(const std::string& name, const std::string& before, const std::string& after) = 0;
  /// Pushes a message to every page; any thread.
  virtual void broadcast(const Json& message) = 0;
  /// Keeps `record` as the current runtime status (get:runtime_status) and pushes it as
  /// "runtime"; any thread, never throws.
  virtual void set_runtime_status(const Json& record) { push_record("runtime", record); }
  /// Keeps `status` as the answer of get:update_status and pushes it as "update"; any
  /// thread, never throws.
  virtual void set_update_status(const Json& status) { push_record("update", status); }
  /// The user's own and learned glossary pairs [{variant, canonical}…] (the only content
  /// ever contributed); read on the caller's thread.
  virtual Json contrib_pairs() { return Json::array(); }

 protected:
  /// Pushes {"type": type, …record}; never throws.
  void push_record(const char* type, const Json& record) {
    Json push = {{"type", type}};
    for (const auto& [k, v] : record.items()) push[k] = v;
    try {
      broadcast(push);
    } catch (...) {
      // A page that cannot be reached reads the status on its next request.
    }
  }
};

/// Kept recordings, one WAV file per history entry in a folder the caller names.
class AudioStore {
 public:
  virtual ~AudioStore() = default;
  /// The written file name, or none. Never throws.
  virtual std::optional<std::string> save_wav(const std::filesystem::path& audio_dir, const std::string& entry_id,
                                              const core::Audio& audio, int samplerate) = 0;
  /// Samples and sample rate, or none. Never throws.
  virtual std::optional<std::pair<core::Audio, int>> load_wav(const std::filesystem::path& audio_dir,
                                                              const std::string& entry_id) = 0;
};

/// The evaluation channel's capture of one inserted dictation (returns at once).
class EvalCapture {
 public:
  virtual ~EvalCapture() = default;
  virtual void capture(const core::Audio& audio, const std::string& raw, const core::CleanupResult& cr,
                       double asr_ms) = 0;
};

/// The callbacks the global hotkeys call on the keyboard-hook thread.
struct HotkeyCallbacks {
  std::function<void()> on_ptt_down, on_ptt_up, on_cancel, on_paste_last, on_paste_raw, on_cmd_down, on_cmd_up;
  std::function<void(const std::string& preset_id)> on_transform;
};

/// Makes the global hotkeys once the application's callbacks exist; starts nothing.
using HotkeysFactory = std::function<std::unique_ptr<core::Hotkeys>(
    HotkeyCallbacks callbacks, const std::string& command_modifier,
    const std::vector<std::pair<std::string, std::string>>& transform_hotkeys)>;

// ---- threads and timers ------------------------------------------------------------------
/// Starts the application's named background work.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(const std::string& name, std::function<void()> body) = 0;
  /// Waits for every task started so far (and those they start). Orderly shutdown only.
  virtual void join_all() {}
};

/// A pending one-shot timer.
class Timer {
 public:
  virtual ~Timer() = default;
  /// A timer that has not fired never fires afterwards; a running callback is not stopped.
  virtual void cancel() = 0;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  /// Calls `body` once after `delay_s` seconds on a thread named `name`.
  virtual std::shared_ptr<Timer> start(double delay_s, const std::string& name, std::function<void()> body) = 0;
};

}  // namespace orvel
