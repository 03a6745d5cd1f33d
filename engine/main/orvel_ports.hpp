// orvel_ports.hpp: what the application object needs of each neighbouring component, as
// narrow interfaces. The wiring (orvel_wiring.cpp) adapts the real components to them; tests
// inject doubles. Every operation here is called the way the components promise: the ones
// marked "never throws" return their failures in the result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/llm/transforms.hpp"

namespace orvel {

using Json = nlohmann::ordered_json;
/// Mono 32-bit float samples in [-1, 1].
using Audio = std::vector<float>;

// ---- errors the orchestrator tells apart ------------------------------------------------
struct RecorderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct AsrError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct InserterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- records ------------------------------------------------------------------------------
struct TargetWindow {
  long long hwnd = 0;
  std::string title;
  long long pid = 0;
};

struct InsertResult {
  bool ok = false;
  std::string reason;
  double latency_ms = 0.0;
  std::string window_title;
};

struct TranscribeResult {
  std::string text;
  double latency_ms = 0.0;
};

struct CleanupResult {
  std::string text;
  std::string raw;
  std::optional<std::string> cleaned;
  std::string mode = "baseline";  // the cleaning mode's value
  bool llm_used = false;
  bool fell_back = false;
  std::string reason;
  double latency_ms = 0.0;
};

struct CommandResult {
  bool ok = false;
  std::string text;
  std::string backend;
  bool used_cloud = false;
  bool fell_back = false;
  std::string reason;
  double latency_ms = 0.0;
};

using TransformResult = core::TransformResult;
using Transform = core::Transform;

struct LatencyMs {
  double asr = 0.0, clean = 0.0, insert = 0.0, total = 0.0;
};

struct HistoryEntry {
  std::string raw_text;
  std::optional<std::string> cleaned_text;
  std::string mode = "raw";
  std::string target_window_title;
  std::string status;
  LatencyMs latency_ms;
  double speech_ms = 0.0;
  std::string ts;
  std::string id;
  std::string audio_file;
};

/// Called before each language-model attempt with the backend's name and whether it is cloud.
using OnBackend = std::function<void(const std::string& name, bool is_cloud)>;

// ---- components ---------------------------------------------------------------------------
class Recorder {
 public:
  virtual ~Recorder() = default;
  /// Throws RecorderError when no microphone opens.
  virtual void start() = 0;
  /// The recorded audio, or none when nothing was recorded.
  virtual std::optional<Audio> stop() = 0;
  /// Drops the recording; never throws.
  virtual void cancel() = 0;
  virtual int samplerate() const = 0;
  /// Sets the microphone for the next recording ("" = system default).
  virtual void set_device(const std::string& device) = 0;
  /// The microphone of the next recording as configuration text; none: the system default.
  virtual std::optional<std::string> current_device() const = 0;
};

/// The microphone level meter of the device-choice pages (only with the IPC overlay).
/// Never throws for audio failures: `start` answers false instead.
class MicMonitor {
 public:
  virtual ~MicMonitor() = default;
  /// (Re)starts metering on `device` (none: the monitor's own); true when a stream runs.
  virtual bool start(const std::optional<std::string>& device) = 0;
  /// Ends metering; harmless when idle.
  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  /// The device of the next start (none: the system default); opens nothing.
  virtual void set_device(const std::optional<std::string>& device) = 0;
};

class Asr {
 public:
  virtual ~Asr() = default;
  /// Throws AsrError. The caller holds the inference lock.
  virtual TranscribeResult transcribe(const Audio& audio, const std::optional<std::string>& initial_prompt) = 0;
};

class Inserter {
 public:
  virtual ~Inserter() = default;
  /// May throw InserterError when the window facility is missing.
  virtual TargetWindow capture_target() = 0;
  /// Never throws; empty text when nothing is selected. Sleeps: worker threads only.
  virtual std::string capture_selection() = 0;
  /// Never throws.
  virtual InsertResult insert(const std::string& text, const std::optional<TargetWindow>& target,
                              bool send_enter) = 0;
};

class Feedback {
 public:
  virtual ~Feedback() = default;
  // Each returns at once and never throws.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void done() = 0;
  virtual void error() = 0;
};

class History {
 public:
  virtual ~History() = default;
  /// Every entry in file order (the usage statistics of the diagnostic report).
  virtual std::vector<Json> all_entries() = 0;
  /// Fills an empty ts and id, appends one line. Never throws.
  virtual void append(HistoryEntry entry) = 0;
  /// The entry's fields, or none.
  virtual std::optional<Json> get(const std::string& entry_id) = 0;
  /// Merges `fields` into the entry; false when there is none.
  virtual bool update(const std::string& entry_id, const Json& fields) = 0;
  virtual std::optional<std::string> last_text() = 0;
  virtual std::optional<std::string> last_raw() = 0;
  virtual std::string path() const = 0;
};

class Cleanup {
 public:
  virtual ~Cleanup() = default;
  virtual bool is_active() = 0;
  /// Never throws. The caller holds the inference lock.
  virtual CleanupResult process(const std::string& raw) = 0;
  /// Live change of the cleaning mode by name (an unknown name becomes baseline).
  virtual void set_mode(const std::string& name) = 0;
  /// The current mode's name ("raw", "baseline", "minimal", "normal"); empty: cannot tell.
  virtual std::string mode_name() const { return {}; }
  /// One short generation that loads the language model; false when there is nothing to warm.
  virtual bool warm() { return false; }
};

class Snippets {
 public:
  virtual ~Snippets() = default;
  virtual std::optional<std::string> match(const std::string& spoken, int fuzzy_threshold) = 0;
};

class Glossary {
 public:
  virtual ~Glossary() = default;
  virtual std::string asr_hint(int max_terms) = 0;
  /// Number of captured or updated candidates.
  virtual std::size_t capture(const std::string& before, const std::string& after) = 0;
};

class CommandEngine {
 public:
  virtual ~CommandEngine() = default;
  virtual bool is_active() = 0;
  /// Never throws.
  virtual CommandResult run(const std::string& instruction, const std::string& selection, OnBackend on_backend) = 0;
};

using TransformEngine = core::TransformEngine;
using Transforms = core::Transforms;

class AudioStore {
 public:
  virtual ~AudioStore() = default;
  /// The written file name, or none. Never throws.
  virtual std::optional<std::string> save_wav(const std::string& audio_dir, const std::string& entry_id,
                                              const Audio& audio, int samplerate) = 0;
  /// Samples and sample rate, or none. Never throws.
  virtual std::optional<std::pair<Audio, int>> load_wav(const std::string& audio_dir, const std::string& entry_id) = 0;
};

/// The window bridge's side that the orchestrator calls.
class AppBridge {
 public:
  virtual ~AppBridge() = default;
  virtual void set_last_transform(const std::string& name, const std::string& before, const std::string& after) = 0;
  /// Pushes a message to every page; any thread.
  virtual void broadcast(const Json& message) = 0;
  /// Keeps `record` as the current runtime status (get:runtime_status) and pushes it as
  /// "runtime"; any thread, never throws.
  virtual void set_runtime_status(const Json& record) {
    Json push = {{"type", "runtime"}};
    for (const auto& [k, v] : record.items()) push[k] = v;
    try {
      broadcast(push);
    } catch (...) {
    }
  }
};

/// The callbacks the global hotkeys call on the keyboard-hook thread.
struct HotkeyCallbacks {
  std::function<void()> on_ptt_down, on_ptt_up, on_cancel, on_paste_last, on_paste_raw, on_cmd_down, on_cmd_up;
  std::function<void(const std::string& preset_id)> on_transform;
};

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  /// One real CapsLock toggle past the push-to-talk hook; never throws.
  virtual void toggle_caps_passthrough() = 0;
  /// True while the hooks are installed; a component that cannot tell answers false.
  virtual bool running() const { return false; }
};

using HotkeysFactory = std::function<std::unique_ptr<Hotkeys>(
    HotkeyCallbacks callbacks, const std::string& command_modifier,
    const std::vector<std::pair<std::string, std::string>>& transform_hotkeys)>;

// ---- threads and timers ------------------------------------------------------------------
/// Starts the orchestrator's named background work.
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
