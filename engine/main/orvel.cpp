// orvel.cpp: ownership of the components and the jobs, the hotkey routing (push-to-talk,
// tap timer, Esc, Command Mode, transforms, paste-last and paste-raw) and the orderly shutdown.
#include "main/orvel.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/bridge/ipc.hpp"
#include "main/pipeline_context.hpp"
#include "main/threads.hpp"

namespace orvel {

using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }


// State changes can be reported with no job, so a null pointer is printed as a dash.
std::string _job_label(const JobPtr& job) { return job ? std::to_string(job->id) : std::string("-"); }

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

/// The application's own threads, timers and recogniser operations where none were given.
Components _with_defaults(Components c) {
  // The runner must come first: the default timers below are built on it, so timer callbacks are
  // started through the same runner as the other work.
  if (!c.tasks) c.tasks = std::make_shared<ThreadRunner>();
  // One flag is shared by the services, provisioning and recognition, and shutdown() sets it. It
  // has to exist, because the constructor's `stopping` closure reads it without a null test.
  if (!c.net_cancel) c.net_cancel = std::make_shared<std::atomic<bool>>(false);
  if (!c.timers) c.timers = std::make_shared<ThreadTimers>(c.tasks);
  // The default load also warms the model. The closure keeps its own copy of the `asr` pointer,
  // because `c` is a by-value parameter that is gone once the function returns.
  if (!c.load_asr)
    c.load_asr = [asr = c.asr] {
      asr->load();
      asr->warm();
    };
  if (!c.asr_backend) c.asr_backend = [asr = c.asr] { return asr->backend(); };
  if (!c.resolve_asr_backend)
    c.resolve_asr_backend = [asr = c.asr](bool cpu_only) { return asr->resolve_backend(cpu_only); };
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

Orvel::Orvel(const core::Config& cfg, std::filesystem::path project_dir, std::filesystem::path config_dir,
             Components deps)
    : cfg_(cfg),
      project_dir_(std::move(project_dir)),
      config_dir_(std::move(config_dir)),
      c_(_with_defaults(std::move(deps))),
      clock_(c_.clock ? c_.clock : std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {})),
      sm_([this](State o, State n, const JobPtr& j) { on_state_change(o, n, j); }),
      carry_({.enabled = cfg.asr.context_carry,
              .max_chars = cfg.asr.context_carry_chars,
              .ttl_s = cfg.asr.context_carry_ttl_s,
              .time_fn = c_.carry_time}),
      services_({.cfg = cfg_,
                 .bridge = bridge_,
                 .history = c_.history,
                 .glossary = c_.glossary,
                 .glossary_contributor = c_.glossary_contributor,
                 .usage_reporter = c_.usage_reporter,
                 .eval_reporter = c_.eval_reporter,
                 .shadow_asr = c_.shadow_asr,
                 .net_cancel = c_.net_cancel,
                 .host_name = c_.host_name,
                 .detect_hardware = c_.detect_hardware,
                 .clock = clock_,
                 .tasks = c_.tasks}),
      pipeline_(PipelineContext{.cfg = cfg_,
                                .sm = sm_,
                                .carry = carry_,
                                .clock = *clock_,
                                .infer_lock = infer_lock_,
                                .clipboard_lock = clipboard_lock_,
                                .audio_dir = config_dir_ / "audio",
                                .recorder = c_.recorder,
                                .asr = c_.asr,
                                .inserter = c_.inserter,
                                .feedback = c_.feedback,
                                .overlay = c_.overlay,
                                .cleanup = c_.cleanup,
                                .history = c_.history,
                                .glossary = c_.glossary,
                                .snippets = c_.snippets,
                                .audio_store = c_.audio_store,
                                .eval = eval_channel()}),
      recognition_({.cfg = cfg_,
                    .asr = c_.asr,
                    .prepare = [this] { provisioning_.prepare_load(); },
                    .model_problem = [this] { return provisioning_.model_problem(); },
                    .load = c_.load_asr,
                    .backend = c_.asr_backend,
                    .resolve_backend = c_.resolve_asr_backend,
                    .publish = [this](const Json& r) { publish_runtime(r); },
                    .tasks = c_.tasks,
                    .stopping = [this] { return c_.net_cancel->load(); }}),
      provisioning_({.cfg = cfg_,
                     .config_dir = config_dir_,
                     .asr = c_.asr,
                     .recognition = recognition_,
                     .asr_backend = c_.asr_backend,
                     .cuda_present = [this] { return c_.cuda_runtime_available && c_.cuda_runtime_available(); },
                     .set_llm_model_path =
                         [this](const std::string& path) {
                           // Without a setter the answer is false, so provisioning need not know
                           // whether one was given.
                           return c_.set_llm_model_path && c_.set_llm_model_path(path);
                         },
                     .hw = [this] { return services_.hw(); },
                     .publish = [this](const Json& r) { publish_runtime(r); },
                     .tasks = c_.tasks,
                     .cancel = c_.net_cancel.get()}),
      reprocessor_({.pipeline = pipeline_,
                    .infer_lock = infer_lock_,
                    .history = c_.history,
                    .cleanup = c_.cleanup,
                    .asr = c_.asr,
                    .audio_store = c_.audio_store,
                    .audio_dir = config_dir_ / "audio",
                    .bridge = bridge_,
                    .tasks = c_.tasks}),
      settings_({.cfg = cfg_,
                 .config_dir = config_dir_,
                 .cleanup = c_.cleanup,
                 .recorder = c_.recorder,
                 .mic_monitor = c_.mic_monitor,
                 .history = c_.history,
                 .set_strict_local = c_.set_strict_local,
                 .live_cfg = c_.live_cfg,
                 .diagnostics_probes = c_.diagnostics_probes,
                 .downloads_dir = c_.downloads_dir,
                 .hw = [this] { return services_.hw(); },
                 .asr_loaded = [this]() -> std::optional<bool> {
                   // Three answers are possible: none when there is no recogniser at all, false
                   // when there is one that is not ready, true when it is.
                   if (!c_.asr) return std::nullopt;
                   return recognition_.asr_ready();
                 },
                 .hotkeys_running = [this]() -> std::optional<bool> {
                   // Read at call time, not now: hotkeys_ is declared after settings_ and is
                   // filled only in the constructor's body.
                   if (!hotkeys_) return std::nullopt;
                   return hotkeys_->running();
                 }}),
      transforms_({.cfg = cfg_,
                   .transforms = c_.transforms,
                   .transform_engine = c_.transform_engine,
                   .inserter = c_.inserter,
                   .feedback = c_.feedback,
                   .overlay = c_.overlay,
                   .sm = sm_,
                   .clipboard_lock = clipboard_lock_,
                   .show_backend = [this](const std::string& name,
                                          bool is_cloud) { command_mode_.show_backend(name, is_cloud); },
                   .bridge = bridge_,
                   .tasks = c_.tasks}),
      command_mode_({.cfg = cfg_, .commands = c_.commands, .overlay = c_.overlay, .pipeline = pipeline_}),
      ptt_(core::PttLogicCfg{.handsfree = cfg.hotkeys.handsfree,
                             .tap_threshold_s = cfg.hotkeys.tap_threshold_ms / 1000.0,
                             .double_window_s = cfg.hotkeys.double_tap_window_ms / 1000.0}) {
  // The factory is optional. Without it hotkeys_ stays null, which is why every later use tests
  // the pointer first.
  if (c_.make_hotkeys) {
    HotkeyCallbacks cb;
    cb.on_ptt_down = [this] { on_ptt_down(); };
    cb.on_ptt_up = [this] { on_ptt_up(); };
    cb.on_cancel = [this] { on_cancel(); };
    cb.on_paste_last = [this] { on_paste_last(); };
    cb.on_paste_raw = [this] { on_paste_raw(); };
    cb.on_cmd_down = [this] { on_cmd_down(); };
    cb.on_cmd_up = [this] { on_cmd_up(); };
    cb.on_transform = [this](const std::string& tid) { on_transform(tid); };
    // The command modifier and the transform keys are read from their jobs here, in the body,
    // where both objects are fully constructed.
    hotkeys_ = c_.make_hotkeys(std::move(cb), command_mode_.modifier(), transforms_.hotkeys());
  }
  // Last: the bridge's callbacks refer to everything above.
  if (c_.app_bridge)
    bridge_.attach(c_.app_bridge);
  else if (c_.make_app_bridge)
    bridge_.attach(c_.make_app_bridge(*this));
}

// Runs inside pipeline_'s initialiser, so services_ must already be constructed. The declaration
// order in the header guarantees that; moving pipeline_ above services_ would call into an object
// that does not exist yet.
std::shared_ptr<EvalCapture> Orvel::eval_channel() {
  // The channel's reporter is built (and its warning logged) even when a capture was given.
  std::shared_ptr<EvalCapture> own = services_.init_eval();
  return c_.eval ? c_.eval : own;
}

// After an explicit shutdown() the call here returns at once and only the join remains. Shutdown
// has to precede the join: it raises the cancel flag, and without that the join could wait for
// requests still in flight.
Orvel::~Orvel() {
  shutdown();
  // Workers hold `this`: let every one of them finish before the members go.
  c_.tasks->join_all();
}

void Orvel::start_hotkeys() {
  if (hotkeys_) hotkeys_->start();
}

void Orvel::shutdown() {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on. A second caller returns
  // immediately and does not wait for the first one to finish.
  if (!cleaned_.compare_exchange_strong(expected, true)) return;
  _log().info("Завершение…");
  c_.net_cancel->store(true);  // the services' requests in flight end now
  try {
    c_.recorder->cancel();
  } catch (const std::exception& e) {
    _log().debug("shutdown recorder: %s", e.what());
  }
  if (c_.mic_monitor) {
    try {
      c_.mic_monitor->stop();
    } catch (const std::exception& e) {
      _log().debug("shutdown mic-monitor: %s", e.what());
    }
  }
  // Besides stopping the timer this changes the generation, so a callback that has started but not
  // yet passed its check returns without toggling CapsLock.
  cancel_tap_timer();
  if (c_.overlay) {
    try {
      c_.overlay->stop();
    } catch (const std::exception& e) {
      _log().error("shutdown overlay: %s", e.what());
    }
  }
  // Right after the pill's last push, before the hotkeys: once it returns, no page request
  // reaches the jobs.
  if (c_.page_server) {
    try {
      c_.page_server->stop();
    } catch (const std::exception& e) {
      _log().error("shutdown page server: %s", e.what());
    }
  }
  if (hotkeys_) {
    try {
      hotkeys_->stop();
    } catch (const std::exception& e) {
      _log().error("shutdown hotkeys: %s", e.what());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Hotkey handlers (keyboard-hook thread)

void Orvel::on_ptt_down() {
  // A new press means the earlier tap was not a lone one, so its pending CapsLock toggle is
  // withdrawn. This happens before the pause test, and therefore also while paused.
  cancel_tap_timer();
  // Only presses are ignored while paused. on_ptt_up() has no such test, so a recording begun
  // before the pause can still be ended by releasing the key.
  if (settings_.paused()) return;
  // The lock stays held through apply(). Whatever apply() calls must not take key_lock_ again, as
  // std::mutex is not recursive; those methods reset ptt_ directly.
  std::lock_guard key(key_lock_);
  apply(ptt_.on_down(clock_->monotonic()));
}

void Orvel::on_ptt_up() {
  std::lock_guard key(key_lock_);
  apply(ptt_.on_up(clock_->monotonic()));
}

// Called with key_lock_ held, from both the press and the release handler.
void Orvel::apply(core::PttAction action) {
  switch (action) {
    case core::PttAction::START: start_recording(); break;
    case core::PttAction::STOP: stop_recording(false, "orvel-job", &Orvel::process); break;
    case core::PttAction::DISCARD: discard_tap(); break;
    case core::PttAction::NONE: break;
  }
}

void Orvel::start_recording() {
  std::optional<core::Refusal> refused;
  // `refused` is read only when no job came back; on success it stays untouched by this method.
  JobPtr job = sm_.try_begin_job(&refused);
  if (!job) {
    _log().warning("ptt start: %s", refused->message());
    return;
  }
  if (!begin_recording(job)) {
    // begin_recording() has already ended the job and reported the error. The key logic must
    // forget the press too, or the coming release would be taken as the end of a recording that
    // never ran.
    ptt_.reset();
    return;
  }
  if (ptt_.handsfree_active())
    _log().info("Hands-free: запись пошла, остановить — нажатием %s", cfg_.hotkeys.push_to_talk);
  // The start cue follows a successful recorder start, so a missing microphone gives the error cue
  // alone.
  c_.feedback->start();
  c_.overlay->recording();
}

bool Orvel::begin_recording(const JobPtr& job) {
  try {
    // The window is remembered when recording begins, because the focus may move while the user is
    // speaking.
    job->target_window = c_.inserter->capture_target();
  } catch (const std::exception& e) {
    // Without a target the text goes to whatever window has the focus at insertion.
    _log().warning("inserter: %s", e.what());
  }
  try {
    c_.recorder->start();
    return true;
  } catch (const core::RecorderError& e) {
    _log().error("Микрофон недоступен: %s", e.what());
    // The failure goes through the state machine first, so the overlay hears of the state change
    // before it gets the error text. The reset comes last, once the user has been told.
    sm_.fail();
    c_.feedback->error();
    c_.overlay->error(kPillMicMissing);
    sm_.reset();
    return false;
  }
}

void Orvel::stop_recording(bool command, const char* thread, void (Orvel::*worker)(const JobPtr&, double)) {
  JobPtr job;
  double ts = 0.0;
  {
    // The hold covers reading the job, checking it and changing the state. Without it an Esc on
    // another thread could cancel the job between the check and the transition.
    auto hold = sm_.hold();
    job = sm_.job();
    // A release with nothing recording is normal, for example after Esc. With `command` set, a
    // plain dictation is left running.
    if (sm_.state() != State::RECORDING || !job || (command && !job->is_command)) return;
    // Taken before the worker is spawned, so a duration measured from it includes the time the
    // thread needs to start.
    ts = clock_->perf_counter();
    if (sm_.try_to(State::STOPPING)) return;  // refused: the job has moved on
  }
  c_.feedback->stop();
  c_.overlay->processing();
  // The closure holds its own JobPtr, so the worker keeps working on this job whatever the state
  // machine holds by then.
  spawn(thread, [this, worker, job, ts] { (this->*worker)(job, ts); });
}

void Orvel::process(const JobPtr& job, double stop_ts) {
  // The stage is made anew for each job and lives on the worker's stack until the run returns.
  const std::unique_ptr<PipelineStage> stage = make_dictation_stage(pipeline_);
  pipeline_.run(job, stop_ts, *stage);
}

void Orvel::discard_tap() {
  JobPtr job = sm_.cancel();
  c_.recorder->cancel();
  c_.overlay->hide();
  if (job)
    _log().debug("Тап %.0f мс — запись брошена (job #%s)", static_cast<double>(cfg_.hotkeys.tap_threshold_ms), job->id);
  // The toggle cannot happen at once: with hands-free on, this tap may be the first half of a
  // double tap, so it waits until the window for the second has passed.
  if (cfg_.hotkeys.tap_toggles_caps && cfg_.hotkeys.handsfree && !settings_.paused()) {
    // Must come before the guard below, since cancel_tap_timer() locks tap_mu_ itself and would
    // deadlock under it.
    cancel_tap_timer();
    std::lock_guard g(tap_mu_);
    unsigned long long generation = ++tap_generation_;
    // A window of 300 ms becomes a delay of 0.3 s. tap_mu_ is still held, so even a callback that
    // fires at once cannot clear tap_timer_ before the new handle is stored.
    tap_timer_ = c_.timers->start(cfg_.hotkeys.double_tap_window_ms / 1000.0, "orvel-tap-caps",
                                  [this, generation] { lone_tap_toggle(generation); });
  }
}

void Orvel::cancel_tap_timer() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard g(tap_mu_);
    timer = std::exchange(tap_timer_, nullptr);
    ++tap_generation_;  // a callback already on its way finds itself stale
  }
  // Cancelled after tap_mu_ is released, so the timer's own code never runs under that lock.
  if (timer) timer->cancel();
}

bool Orvel::tap_timer_pending() const {
  std::lock_guard g(tap_mu_);
  return tap_timer_ != nullptr;
}

void Orvel::lone_tap_toggle(unsigned long long generation) {
  {
    // Held from the generation check to the reset of ptt_. A press arriving meanwhile waits in
    // on_ptt_down() and then meets a key logic that is already reset.
    std::lock_guard key(key_lock_);
    {
      std::lock_guard g(tap_mu_);
      if (generation != tap_generation_) return;  // cancelled or replaced meanwhile
      tap_timer_.reset();
    }
    // The pause may have been switched on after the timer was armed.
    if (settings_.paused()) return;
    // The window is over: the next press must count as a first one, not as the second half of this
    // tap.
    ptt_.reset();
  }
  // Outside the key lock: the toggle's own key events pass through the hook thread.
  if (hotkeys_) hotkeys_->toggle_caps_passthrough();
}

void Orvel::on_cancel() {
  {
    std::lock_guard key(key_lock_);
    // Done even when no job is active, so a tap waiting for its pair is forgotten as well.
    ptt_.reset();
  }
  JobPtr job = sm_.cancel();
  // With no job to cancel, the recorder and the overlay are left alone.
  if (!job) return;
  c_.recorder->cancel();
  c_.overlay->hide();
  _log().info("Отменено (job #%s)", job->id);
}

// ---------------------------------------------------------------------------------------
// Command Mode and transform keys

void Orvel::on_cmd_down() {
  cancel_tap_timer();
  if (settings_.paused()) return;
  if (!command_mode_.available()) {
    _log().info("Command Mode: нет доступных LLM-бэкендов — игнорирую");
    return;
  }
  {
    std::lock_guard key(key_lock_);
    // An earlier press or tap must not carry over into the command recording, where a later
    // push-to-talk event would be judged by it.
    ptt_.reset();
  }
  std::optional<core::Refusal> refused;
  const JobPtr job = sm_.try_begin_job(&refused);
  if (!job) {
    _log().warning("cmd_down: %s", refused->message());
    return;
  }
  // This mark is what on_cmd_up() relies on: stop_recording() ends only a job that carries it when
  // asked for a command.
  job->is_command = true;
  // No ptt_.reset() is needed on failure, unlike in start_recording(): it was done above.
  if (!begin_recording(job)) return;
  _log().info("Command Mode: диктуйте команду над выделением…");
  c_.feedback->start();
  c_.overlay->command_recording();
}

void Orvel::on_cmd_up() { stop_recording(true, "orvel-command", &Orvel::process_command); }

void Orvel::process_command(const JobPtr& job, double stop_ts) { command_mode_.process(job, stop_ts); }

void Orvel::on_transform(const std::string& tid) {
  if (settings_.paused()) return;
  transforms_.start(tid);
}

// ---------------------------------------------------------------------------------------
// Paste-last and paste-raw

void Orvel::on_paste_last() { start_paste(false); }
void Orvel::on_paste_raw() { start_paste(true); }

void Orvel::start_paste(bool raw) {
  const char* tag = raw ? "paste-raw" : "paste-last";
  // Tested once, at the key press. A paste is not a job of the state machine, so a dictation may
  // still start before the worker runs; clipboard_lock_ then keeps the two insertions apart.
  if (sm_.is_active()) {
    _log().info("%s: идёт диктовка — пропускаю", tag);
    return;
  }
  // The history is read on the paste thread: the hook thread never waits on the disk.
  spawn(raw ? "orvel-paste-raw" : "orvel-paste-last", [this, raw, tag] {
    std::optional<std::string> text;
    // Without a history `text` stays unset and is handled like an empty history: error cue, no
    // paste.
    if (c_.history) text = raw ? c_.history->last_raw() : c_.history->last_text();
    if (!text || text->empty()) {
      _log().info("%s: история пуста", tag);
      c_.feedback->error();
      return;
    }
    paste_text_now(*text);
  });
}

void Orvel::paste_text_now(const std::string& text) {
  try {
    std::optional<core::TargetWindow> target;
    try {
      // If this throws, `target` stays unset and the insertion is still attempted without one.
      target = c_.inserter->capture_target();
    } catch (const std::exception& e) {
      _log().warning("inserter: %s", e.what());
    }
    core::InsertResult result;
    {
      // The pipeline and the transform runner were given this same mutex, so their clipboard work
      // cannot interleave with this paste.
      std::lock_guard clip(clipboard_lock_);
      result = c_.inserter->insert(text, target, core::AfterInsert::Stay);
    }
    if (result.ok) {
      // The log gets the length only, never the text; the window title appears only at debug
      // level.
      _log().info("paste-last: вставлено %d симв.", _chars(text));
      _log().debug("paste-last: целевое окно %s", core::text::repr(result.window_title));
      c_.feedback->done();
    } else {
      _log().warning("paste-last: не вставлено (%s)", result.reason);
      c_.feedback->error();
    }
  } catch (const std::exception& e) {
    // Last barrier on the worker thread: a standard exception ends here as a log record instead of
    // leaving the thread's body.
    _log().exception("paste-last: %s", e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Shared helpers

void Orvel::on_state_change(State old_state, State new_state, const JobPtr& job) {
  _log().debug("state: %s → %s (job=%s)", core::to_string(old_state), core::to_string(new_state), _job_label(job));
  // Runs inside the state machine's transition, which may itself happen under key_lock_. Taking
  // key_lock_ here would deadlock or reverse the lock order.
  c_.overlay->on_state(old_state, new_state, job);
}

void Orvel::publish_runtime(const Json& record) { bridge_.set_runtime_status(record); }

// Work that uses `this` has to be started through c_.tasks, because the destructor waits only for
// that runner. A thread started any other way could outlive the members.
void Orvel::spawn(const std::string& name, std::function<void()> body) { c_.tasks->spawn(name, std::move(body)); }

}  // namespace orvel
