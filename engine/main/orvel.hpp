// orvel.hpp: the engine's application object. It owns every dictation component and routes
// the hotkeys: a push-to-talk press starts a job, its release hands the job to the dictation
// pipeline (dictation_pipeline.hpp) on a worker; Command Mode, transform runs, paste-last and
// paste-raw, the recognition start-up and its retries, history re-processing and the live
// setters of the windows are its other jobs, each in its own file:
//   orvel.cpp                ownership, hotkey routing, paste-last/raw, shutdown
//   dictation_pipeline.cpp   the one road of a recorded job and the job guards
//   command_mode.cpp         Command Mode's keys and its stage of the pipeline
//   transform_runner.cpp     transform presets over the selection
//   recognition_service.cpp  recognition start-up, the CPU fallback on a GPU error
//   provisioning.cpp         the GPU runtime, speech-model and language-model downloads at
//                            start-up, the CPU fallback before loading, the runtime retry
//   history_reprocess.cpp    cleaning or recognising a history entry again
//   live_settings.cpp        the live setters and the diagnostic report
//   services.cpp             the background services (update check, glossary contribution,
//                            usage ping) and the evaluation channel
//
// Threading: the hotkey entry points run on the keyboard-hook thread and return at once
// (recording starts there; everything slow runs on named worker threads). The window
// callbacks run on the bridge thread. Settings are copied at construction; only the
// live-applied ones (pause, cleaning mode, microphone, strict local) change afterwards. The
// windows' saved settings reach the running configuration (Components::live_cfg) as new
// snapshots, which only the diagnostic report reads.
// Locks, always taken in this order and never the other way round:
//   key_lock_ → tap_mu_                 (the key logic, then the tap timer's handle)
//   key_lock_ → the state machine's lock → the overlay's and the cues' own locks
//   infer_lock_ → the recogniser's, the cleanup chain's, the glossary's, the carry's locks
//   clipboard_lock_ → the inserter's lock
// infer_lock_ and clipboard_lock_ are never held together; asr_mu_, hw_mu_ and eval_mu_ are leaves.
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
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "core/audio/cues.hpp"
#include "core/audio/recorder.hpp"
#include "core/asr/asr.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/cleanup/commands.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/dictation/context_carry.hpp"
#include "core/dictation/ptt_logic.hpp"
#include "core/dictation/records.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/dictation/status_overlay.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"
#include "core/asr/shadow_asr.hpp"
#include "core/glossary/glossary.hpp"
#include "core/glossary/glossary_contrib.hpp"
#include "core/history/history.hpp"
#include "core/input/hotkeys.hpp"
#include "core/input/inserter.hpp"
#include "core/llm/llm_backend.hpp"
#include "core/llm/transforms.hpp"
#include "core/services/eval_report.hpp"
#include "core/services/usage_report.hpp"
#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "main/dictation_pipeline.hpp"
#include "main/ports.hpp"

namespace core {
class IpcServer;
}

namespace orvel {

class Orvel;

/// A live setter of the window bridge: takes the new value, gives its result (none: nothing).
using LiveSetter = std::function<std::optional<Json>(const Json& value)>;

/// Everything the application object drives. Pointers marked optional may be null.
struct Components {
  std::shared_ptr<core::Recorder> recorder;
  std::shared_ptr<core::ASR> asr;
  std::shared_ptr<core::Inserter> inserter;
  std::shared_ptr<core::Cues> feedback;  // the sound cues
  std::shared_ptr<core::History> history;    // optional
  std::shared_ptr<core::Glossary> glossary;  // optional
  std::shared_ptr<core::Cleanup> cleanup;
  std::shared_ptr<core::Snippets> snippets;  // optional
  std::shared_ptr<core::Transforms> transforms;
  std::shared_ptr<core::CommandEngine> commands;
  std::shared_ptr<core::TransformEngine> transform_engine;
  /// The local backend's record, shared with it: start-up writes `model_path` into it after
  /// a model download (optional).
  std::shared_ptr<core::LLMConfig> llm_config;
  /// The pages' WebSocket server, built whatever the overlay; only the IPC overlay starts
  /// and stops it, and only then do the level meter and the window bridge use it (optional).
  std::shared_ptr<core::IpcServer> page_server;
  std::shared_ptr<core::StatusOverlay> overlay;
  std::shared_ptr<AudioStore> audio_store;
  std::shared_ptr<PageBridgePort> app_bridge;     // optional: only with the IPC overlay
  std::shared_ptr<core::MicMonitor> mic_monitor;  // optional: only with the IPC overlay
  /// Builds the window bridge at the end of construction, once the application's callbacks
  /// exist (optional: only with the IPC overlay); its result becomes `app_bridge`.
  std::function<std::shared_ptr<PageBridgePort>(Orvel& app)> make_app_bridge;
  /// The running configuration, which the window bridge changes when the windows save a
  /// setting; the diagnostic report shows it (null: the application's own copy).
  std::shared_ptr<core::LiveConfig> live_cfg;
  /// Switches Command Mode's strict local operation at once (optional).
  std::function<void(bool on)> set_strict_local;
  /// Whether the GPU runtime's libraries are present (empty: they are not).
  std::function<bool()> cuda_runtime_available;
  /// Gives the in-process language model its GGUF file; false when the cleanup chain holds
  /// no such backend (empty: none is held).
  std::function<bool(const std::string& gguf_path)> set_llm_model_path;
  /// The diagnostic report's component probes and the user's Downloads folder (empty: the
  /// system's).
  std::shared_ptr<const core::diagnostics::Probes> diagnostics_probes;
  std::function<std::filesystem::path()> downloads_dir;
  std::shared_ptr<EvalCapture> eval;  // optional: only with the evaluation channel on
  /// The background services' clients (optional). Without an evaluation reporter the
  /// application builds one when the channel is on, with the shadow recogniser.
  std::shared_ptr<core::GlossaryContributor> glossary_contributor;
  std::shared_ptr<core::usage_report::UsageReporter> usage_reporter;
  std::shared_ptr<core::eval_report::EvalReporter> eval_reporter;
  std::shared_ptr<core::ShadowAsr> shadow_asr;
  /// Raised at shutdown: every request of the services still in flight is cut short
  /// (null: the application makes its own).
  std::shared_ptr<std::atomic<bool>> net_cancel;
  /// The computer's host name and hardware detection (empty: the system's).
  std::function<std::string()> host_name;
  std::function<core::HardwareInfo()> detect_hardware;
  HotkeysFactory make_hotkeys;
  /// Recognition start-up: provisions, loads and warms (throws on failure); the current
  /// backend's name; its choice again by hardware. Empty: the recogniser's own operations.
  std::function<void()> load_asr;
  std::function<std::string()> asr_backend;
  std::function<std::string(bool cpu_only)> resolve_asr_backend;
  std::shared_ptr<TaskRunner> tasks;
  std::shared_ptr<TimerFactory> timers;
  std::shared_ptr<const core::Clock> clock;
  /// The context carry's clock (monotonic seconds); empty: the store's default.
  std::function<double()> carry_time;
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

  /// Start-up provisioning (main thread, before recognition loads). Download failures are
  /// logged and published, never thrown.
  /// The GPU runtime pack, on an NVIDIA machine whose runtime is missing.
  void ensure_cuda_runtime();
  /// Moves recognition to the CPU when the GPU runtime is still missing (automatic backend).
  void fallback_to_cpu_if_no_cuda();
  /// The in-process language model's GGUF file from the mirror, when it is configured without one.
  void ensure_llm_model();

  // ---- background services (services.cpp) ----
  /// The three starters, in this order; each starts its thread or returns at once.
  void start_services();
  void start_update_check();
  void start_glossary_contrib();
  void start_usage_ping();
  /// Coarse figures for the usage ping: os, profile, metrics, features. Only the profile is
  /// guarded; a history that cannot be read throws.
  Json usage_snapshot();
  /// The hardware profile name, detecting (and caching) the hardware when the start-up did not.
  std::string hw_profile();
  /// The evaluation label: eval.machine trimmed, else the host name, else "unknown".
  std::string eval_machine() const;
  /// After an inserted dictation (dictation worker): starts "orvel-eval" with its record
  /// unless the channel is off or throttled; returns at once.
  void eval_capture(const core::Audio& audio, const std::string& raw, const core::CleanupResult& cr, double asr_ms);
  /// The human reference of the last captured dictation, sent on "orvel-eval-corr";
  /// {"ok": true} at once, or {"ok": false, "error": …}.
  Json eval_correct(const std::string& reference);
  std::string last_eval_id() const;

  /// Provisions, loads and warms recognition (the start-up's step); true when ready. Never throws.
  bool init_asr(bool retry = false);
  void start_hotkeys();
  /// Runs once: cancels a recording and the tap timer, stops the overlay and the hotkeys.
  /// Every step is guarded: one failing stop never keeps the next from running.
  void shutdown();

  /// Logs which language model a command or transform runs on and shows it on the pill
  /// (for a command job only while the job is current).
  void show_command_backend(const std::string& name, bool is_cloud, const core::JobPtr& job = nullptr);

  // ---- observation ----
  DictationPipeline& pipeline() { return pipeline_; }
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
  /// The kept recordings' folder: "audio" in the data folder.
  std::filesystem::path audio_dir() const { return config_dir_ / "audio"; }
  Components& components() { return c_; }
  double perf_now() const { return clock_->perf_counter(); }
  /// Serialises every recognition and cleanup-chain call.
  std::mutex& infer_lock() { return infer_lock_; }
  /// Serialises every use of the clipboard (selection copy, insertion).
  std::mutex& clipboard_lock() { return clipboard_lock_; }

 private:
  // hotkey handlers
  void apply(core::PttAction action);
  void start_recording();
  /// Captures the target window and starts the recorder for a job just begun; on a
  /// microphone failure ends the job in ERROR and answers false.
  bool begin_recording(const core::JobPtr& job);
  /// Ends the recording of the current job (a command job when `command`) and hands it to
  /// `worker` on a thread named `thread`; nothing when no such job is recording.
  void stop_recording(bool command, const char* thread, void (Orvel::*worker)(const core::JobPtr&, double));
  void process(const core::JobPtr& job, double stop_ts);
  void process_command(const core::JobPtr& job, double stop_ts);
  void discard_tap();
  void cancel_tap_timer();
  void lone_tap_toggle(unsigned long long generation);
  void paste_text_now(const std::string& text);
  void start_paste(bool raw);
  void run_transform(const core::Transform& preset, const core::TargetWindow& target);

  /// True when `err` (in flight) says the GPU failed and recognition has just been moved
  /// to the CPU; only with the automatic backend, and once.
  bool fallback_to_cpu_on_cuda_error(const std::exception& err);
  /// asr.device becomes "cpu" and the recogniser takes its CPU backend; the model folder of
  /// the GPU backend is forgotten. Gives (before, after) backend names.
  std::pair<std::string, std::string> move_asr_to_cpu();
  /// The speech model of the recogniser's backend from the mirror; sets its model_path.
  void ensure_model();
  bool cuda_present() const { return c_.cuda_runtime_available && c_.cuda_runtime_available(); }
  void runtime_retry_worker();

  void on_state_change(core::State old_state, core::State new_state, const core::JobPtr& job);
  void broadcast_history();
  void set_runtime(const Json& record);
  /// Builds the evaluation reporter and the shadow recogniser when the channel is on, and
  /// warns that dictation text leaves the machine.
  void init_eval();
  void spawn(const std::string& name, std::function<void()> body);

  const core::Config cfg_;  // a copy: the windows change their own, effective on restart
  const std::filesystem::path project_dir_;
  const std::filesystem::path config_dir_;
  Components c_;
  std::shared_ptr<const core::Clock> clock_;

  core::StateMachine sm_;
  core::ContextCarry carry_;
  DictationPipeline pipeline_;
  std::mutex infer_lock_;
  std::mutex clipboard_lock_;

  std::mutex key_lock_;  // the key logic: hook thread and tap timer
  core::PttLogic ptt_;

  std::unique_ptr<core::Hotkeys> hotkeys_;
  std::string command_modifier_;
  std::vector<std::pair<std::string, std::string>> transform_hotkeys_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> asr_ready_{false};
  mutable std::mutex asr_mu_;  // guards asr_error_ and asr_device_
  std::string asr_error_;
  std::string asr_device_;  // asr.device of the running engine
  std::atomic<bool> asr_retry_busy_{false};
  std::atomic<bool> hist_retry_busy_{false};
  std::atomic<bool> runtime_retry_busy_{false};
  // Whether the GPU runtime was in place when recognition last loaded (-1: not loaded yet).
  std::atomic<int> runtime_at_load_{-1};
  mutable std::mutex hw_mu_;
  std::optional<core::HardwareInfo> hw_;
  std::atomic<double> stop_ts_{0.0};

  mutable std::mutex tap_mu_;
  std::shared_ptr<Timer> tap_timer_;
  unsigned long long tap_generation_ = 0;

  std::atomic<bool> cleaned_{false};

  mutable std::mutex eval_mu_;  // guards last_eval_id_ (written by the worker, read by the bridge)
  std::string last_eval_id_;
  long long eval_seq_ = 0;  // the dictation worker's alone
};

/// The `label` of the recognition start-up's status records, and of the error pill that ends
/// a start-up whose recognition failed.
inline constexpr const char* kAsrLabel = "модель распознавания";

}  // namespace orvel
