// orvel.hpp: the engine's application object. It owns the components and the job objects
// and routes the hotkeys: a push-to-talk press starts a job, its release hands the job to the
// dictation pipeline (dictation_pipeline.hpp) on a worker; Command Mode, transform runs,
// paste-last and paste-raw start from the keys too. The other jobs are objects of their own,
// each given only what it uses and reached through the accessors below:
//   recognition_service  recognition start-up, its retry, the CPU fallback on a GPU error
//   provisioning         the GPU runtime, speech-model and language-model downloads at
//                        start-up, the CPU fallback before loading, the runtime retry
//   services             the background services, the hardware record, the evaluation channel
//   history_reprocess    cleaning or recognising a history entry again
//   live_settings        the live setters and the diagnostic report
//   transform_runner     transform presets over the selection
//   command_mode         Command Mode's stage of the pipeline
//
// Threading: the hotkey entry points run on the keyboard-hook thread and return at once
// (recording starts there; everything slow runs on named worker threads). The window
// callbacks run on the bridge thread. The components are fixed at construction: tests inject
// their doubles before it. Settings are copied at construction; only the
// live-applied ones (pause, cleaning mode, microphone, strict local) change afterwards. The
// windows' saved settings reach the running configuration (Components::live_cfg) as new
// snapshots, which only the diagnostic report reads.
// Locks, always taken in this order and never the other way round:
//   key_lock_ → tap_mu_                 (the key logic, then the tap timer's handle)
//   key_lock_ → the state machine's lock → the overlay's and the cues' own locks
// and the pipeline's inference and clipboard locks as pipeline_context.hpp orders them.
// Failure: entry points and workers never let an exception out; the job ends in ERROR and
// the history keeps what was recognised.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "core/dictation/context_carry.hpp"
#include "core/dictation/ptt_logic.hpp"
#include "core/dictation/records.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/foundation/config.hpp"
#include "core/input/hotkeys.hpp"
#include "main/bridge_link.hpp"
#include "main/command_mode.hpp"
#include "main/components.hpp"
#include "main/dictation_pipeline.hpp"
#include "main/history_reprocess.hpp"
#include "main/live_settings.hpp"
#include "main/ports.hpp"
#include "main/provisioning.hpp"
#include "main/recognition_service.hpp"
#include "main/services.hpp"
#include "main/transform_runner.hpp"

namespace orvel {

class Orvel {
 public:
  Orvel(const core::Config& cfg, std::filesystem::path project_dir, std::filesystem::path config_dir,
        Components deps);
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

  void start_hotkeys();
  /// False where the hotkeys cannot work: a start found no hook facility, or Linux, which has none.
  bool hotkeys_available() const { return !hotkeys_ || !hotkeys_->unavailable(); }
  /// Runs once: cancels a recording and the tap timer, stops the overlay, the page server and
  /// the hotkeys.
  /// Every step is guarded: one failing stop never keeps the next from running.
  void shutdown();

  // ---- the jobs ----
  RecognitionService& recognition() { return recognition_; }
  Provisioning& provisioning() { return provisioning_; }
  BackgroundServices& services() { return services_; }
  HistoryReprocessor& history_reprocessor() { return reprocessor_; }
  LiveSettings& live_settings() { return settings_; }
  TransformRunner& transform_runner() { return transforms_; }
  CommandMode& command_mode() { return command_mode_; }

  // ---- observation ----
  DictationPipeline& pipeline() { return pipeline_; }
  core::StateMachine& sm() { return sm_; }
  core::ContextCarry& carry() { return carry_; }
  /// The window bridge as the jobs reach it (nothing attached when the pages are not served).
  const BridgeLink& page_bridge() const { return bridge_; }
  bool tap_timer_pending() const;
  const core::Config& cfg() const { return cfg_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& project_dir() const { return project_dir_; }
  const Components& components() const { return c_; }

 private:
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

  void on_state_change(core::State old_state, core::State new_state, const core::JobPtr& job);
  /// Pushes a runtime status record to the windows (nothing without the bridge).
  void publish_runtime(const Json& record);
  void spawn(const std::string& name, std::function<void()> body);
  /// The pipeline's evaluation capture: the given one, else the channel's own (or none).
  std::shared_ptr<EvalCapture> eval_channel();

  const core::Config cfg_;  // a copy: the windows change their own, effective on restart
  const std::filesystem::path project_dir_;
  const std::filesystem::path config_dir_;
  const Components c_;
  std::shared_ptr<const core::Clock> clock_;
  BridgeLink bridge_;  // attached last in construction, read by the jobs below

  std::mutex infer_lock_;
  std::mutex clipboard_lock_;
  core::StateMachine sm_;
  core::ContextCarry carry_;

  // The jobs, in the order they need each other.
  BackgroundServices services_;
  DictationPipeline pipeline_;  // its evaluation capture comes from the services
  RecognitionService recognition_;
  Provisioning provisioning_;
  HistoryReprocessor reprocessor_;
  LiveSettings settings_;
  TransformRunner transforms_;
  CommandMode command_mode_;

  std::mutex key_lock_;  // the key logic: hook thread and tap timer
  core::PttLogic ptt_;

  std::unique_ptr<core::Hotkeys> hotkeys_;

  mutable std::mutex tap_mu_;
  std::shared_ptr<Timer> tap_timer_;
  unsigned long long tap_generation_ = 0;

  std::atomic<bool> cleaned_{false};
};

}  // namespace orvel
