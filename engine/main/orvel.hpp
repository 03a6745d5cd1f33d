// orvel.hpp: the engine's application object. It holds every dictation component and runs
// one dictation at a time from the push-to-talk key to the inserted text and its history
// entry; also Command Mode, transform runs, paste-last/paste-raw and the history retries.
//
// Threading: the hotkey entry points run on the keyboard-hook thread and return at once
// (recording starts there; everything slow runs on named worker threads). One inference
// lock serialises recognition and the cleanup chain; one clipboard lock serialises every
// use of the clipboard (selection copy, insertion). Settings are copied at construction;
// only the live-applied ones (pause, cleaning mode, microphone) change afterwards.
// Failure: entry points and workers never let an exception out; the job ends in ERROR and
// the history keeps what was recognised.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "core/foundation/config.hpp"
#include "core/dictation/context_carry.hpp"
#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "core/dictation/ptt_logic.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/dictation/status_overlay.hpp"
#include "main/orvel_ports.hpp"

namespace orvel {

class Orvel;

/// A live setter of the window bridge: takes the new value, gives its result (none: nothing).
using LiveSetter = std::function<std::optional<Json>(const Json& value)>;

/// The evaluation channel's capture of one inserted dictation (returns at once).
class EvalCapture {
 public:
  virtual ~EvalCapture() = default;
  virtual void capture(const Audio& audio, const std::string& raw, const CleanupResult& cr, double asr_ms) = 0;
};

/// Everything the application object drives. Pointers marked optional may be null.
struct Components {
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Asr> asr;
  std::shared_ptr<Inserter> inserter;
  std::shared_ptr<Feedback> feedback;
  std::shared_ptr<History> history;      // optional
  std::shared_ptr<Glossary> glossary;    // optional
  std::shared_ptr<Cleanup> cleanup;
  std::shared_ptr<Snippets> snippets;    // optional
  std::shared_ptr<Transforms> transforms;
  std::shared_ptr<CommandEngine> commands;
  std::shared_ptr<TransformEngine> transform_engine;
  std::shared_ptr<core::StatusOverlay> overlay;
  std::shared_ptr<AudioStore> audio_store;
  std::shared_ptr<AppBridge> app_bridge;  // optional: only with the IPC overlay
  std::shared_ptr<MicMonitor> mic_monitor;  // optional: only with the IPC overlay
  /// Builds the window bridge at the end of construction, once the application's callbacks
  /// exist (optional: only with the IPC overlay); its result becomes `app_bridge`.
  std::function<std::shared_ptr<AppBridge>(Orvel& app)> make_app_bridge;
  /// The configuration the windows change in memory, shown by the diagnostic report
  /// (null: the application's own copy).
  const core::Config* live_cfg = nullptr;
  /// Switches Command Mode's strict local operation at once (optional).
  std::function<void(bool on)> set_strict_local;
  /// Whether the GPU runtime's libraries are present (empty: they are not).
  std::function<bool()> cuda_runtime_available;
  /// The diagnostic report's component probes and the user's Downloads folder (empty: the
  /// system's).
  std::shared_ptr<const core::diagnostics::Probes> diagnostics_probes;
  std::function<std::filesystem::path()> downloads_dir;
  std::shared_ptr<EvalCapture> eval;      // optional: only with the evaluation channel on
  HotkeysFactory make_hotkeys;
  /// Loads and warms recognition (the start-up's work); throws on failure.
  std::function<void()> load_asr;
  /// The recogniser's current backend, and its choice again by hardware (optional).
  std::function<std::string()> asr_backend;
  std::function<std::string(bool cpu_only)> resolve_asr_backend;
  std::shared_ptr<TaskRunner> tasks;
  std::shared_ptr<TimerFactory> timers;
  std::shared_ptr<const core::Clock> clock;
  /// The context carry's clock (monotonic seconds); empty: the store's default.
  std::function<double()> carry_time;
};

/// Arguments of one history entry (defaults as for a job that was never measured).
struct RecordArgs {
  std::string status;
  double asr_ms = 0.0, clean_ms = 0.0, insert_ms = 0.0, total_ms = 0.0, speech_ms = 0.0;
  std::optional<std::string> window_title = std::nullopt;
  std::optional<std::string> cleaned = std::nullopt;
  std::string mode = "raw";
  const Audio* audio = nullptr;
};

class Orvel {
 public:
  Orvel(const core::Config& cfg, std::filesystem::path project_dir, std::filesystem::path config_dir,
        Components parts);
  ~Orvel();
  Orvel(const Orvel&) = delete;
  Orvel& operator=(const Orvel&) = delete;

  // ---- hotkey entry points (keyboard-hook thread) ----
  void on_ptt_down();
  void on_ptt_up();
  void on_cancel();
  void on_paste_last();
  void on_paste_raw();
  void on_cmd_down();
  void on_cmd_up();
  void on_transform(const std::string& tid);

  // ---- window callbacks (bridge thread): result maps with `ok` and one more key ----
  Json retry_asr();
  Json history_retry_cleanup(const std::string& entry_id);
  Json history_retry_transcript(const std::string& entry_id);
  /// Starts the GPU runtime download again on "orvel-runtime-retry"; answers at once.
  Json retry_cuda_runtime();
  /// The live-apply table handed to the window bridge.
  std::map<std::string, LiveSetter> apply_table();
  /// The microphone of the next recording ("" = system default); a running level monitor
  /// moves to it and its restart's result is given; otherwise none.
  std::optional<bool> apply_audio_device(const std::string& name);
  /// Starts (on the recorder's device) or stops the level monitor; false without one.
  bool apply_mic_monitor(bool on);

  /// The diagnostic report of the running engine (no dictation text, token or key).
  /// An error while reading the history reaches the caller.
  std::string diagnostic_report();
  /// Builds, copies and saves the report; gives a one-line status for a notification.
  std::string make_diagnostics();
  /// The start-up hardware check's record (none before it, or when detection failed).
  void set_hw(std::optional<core::HardwareInfo> hw);
  std::optional<core::HardwareInfo> hw() const;

  /// Loads recognition (the start-up's step); true when ready. Never throws.
  bool init_asr(bool retry = false);
  void start_hotkeys();
  /// Runs once: cancels a recording and the tap timer, stops the overlay and the hotkeys.
  /// Every step is guarded: one failing stop never keeps the next from running.
  void shutdown();

  // ---- shared helpers ----
  /// The recognition prompt: glossary hint, configured prompt, context tail; none if empty.
  std::optional<std::string> asr_prompt(const std::string& window_title = "");
  /// Cleaned text and mode for re-processing, keeping the snippet rule.
  std::pair<std::optional<std::string>, std::string> snippet_cleaned(const std::string& raw, const CleanupResult& cr);

  // ---- job guards ----
  bool aborted(const core::JobPtr& job) const;
  bool safe_to(core::State state, const core::JobPtr& job);
  void record(const core::JobPtr& job, const std::string& raw_text, RecordArgs args);

  // ---- observation ----
  core::StateMachine& sm() { return sm_; }
  bool paused() const { return paused_.load(); }
  bool asr_ready() const { return asr_ready_.load(); }
  std::string asr_error() const;
  /// The device recognition runs on: the configured one until a GPU failure moved it to "cpu".
  std::string asr_device() const;
  bool command_mode_armed() const { return !command_modifier_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& transform_hotkeys() const { return transform_hotkeys_; }
  double stop_ts() const { return stop_ts_.load(); }
  bool tap_timer_pending() const;
  core::ContextCarry& context_carry() { return carry_; }
  const core::Config& cfg() const { return cfg_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& project_dir() const { return project_dir_; }
  Components& components() { return c_; }

 private:
  // hotkey handlers
  void apply(core::PttAction action);
  void start_recording();
  void stop_and_process();
  void discard_tap();
  void cancel_tap_timer();
  void lone_tap_toggle(unsigned long long generation);
  void paste_text_now(const std::string& text);
  void start_paste(bool raw);

  /// True when `err` (in flight) says the GPU failed and recognition has just been moved
  /// to the CPU; only with the automatic backend, and once.
  bool fallback_to_cpu_on_cuda_error(const std::exception& err);

  // workers
  void process(const core::JobPtr& job, double stop_ts);
  void process_body(const core::JobPtr& job, double stop_ts);
  void process_command(const core::JobPtr& job, double stop_ts);
  void process_command_body(const core::JobPtr& job, double stop_ts);
  void run_transform(const Transform& preset, const TargetWindow& target);
  void show_command_backend(const std::string& name, bool is_cloud);
  void capture_correction(const std::string& raw, const CleanupResult& cr);

  // guards and endings
  void fail_job(const core::JobPtr& job, const std::string& raw_text, const std::string& window_title);
  void to_done_or_reset(const core::JobPtr& job, bool played_sound);
  /// Runs `signal` (cue, pill) only while the job is current, under the machine's lock.
  void if_current(const core::JobPtr& job, const std::function<void()>& signal);
  /// Resets the machine only when it still holds this job.
  void reset_if_own(const core::JobPtr& job);
  void on_state_change(core::State old_state, core::State new_state, const core::JobPtr& job);
  void broadcast_history();
  void set_runtime(const Json& record);
  void spawn(const std::string& name, std::function<void()> body);
  double perf_now() const { return clock_->perf_counter(); }
  std::string audio_dir() const { return (config_dir_ / "audio").string(); }

  const core::Config cfg_;  // a copy: the windows change their own, effective on restart
  std::string asr_device_;  // asr.device of the running engine, under asr_error_mu_
  const std::filesystem::path project_dir_;
  const std::filesystem::path config_dir_;
  Components c_;
  std::shared_ptr<const core::Clock> clock_;

  core::StateMachine sm_;
  core::ContextCarry carry_;
  std::mutex infer_lock_;
  std::mutex clipboard_lock_;

  std::mutex key_lock_;  // the key logic: hook thread and tap timer
  core::PttLogic ptt_;

  std::unique_ptr<Hotkeys> hotkeys_;
  std::string command_modifier_;
  std::vector<std::pair<std::string, std::string>> transform_hotkeys_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> asr_ready_{false};
  mutable std::mutex asr_error_mu_;
  std::string asr_error_;
  std::atomic<bool> asr_retry_busy_{false};
  std::atomic<bool> hist_retry_busy_{false};
  std::atomic<bool> runtime_retry_busy_{false};
  mutable std::mutex hw_mu_;
  std::optional<core::HardwareInfo> hw_;
  std::atomic<double> stop_ts_{0.0};

  mutable std::mutex tap_mu_;
  std::shared_ptr<Timer> tap_timer_;
  unsigned long long tap_generation_ = 0;

  std::atomic<bool> cleaned_{false};
};

/// The first 12 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_entry_id();
/// Linear resampling of mono audio (same buffer when the rates agree).
Audio resample_linear(const Audio& audio, int from_rate, int to_rate);
inline constexpr int kAsrSampleRate = 16000;

}  // namespace orvel
