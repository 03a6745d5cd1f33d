#include "main/orvel.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/dictation/app_profiles.hpp"
#include "core/system/autostart.hpp"
#include "core/foundation/crashguard.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "main/orvel_threads.hpp"

namespace orvel {

using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

// Messages shown on the pill.
constexpr const char* kPillMicMissing = "Микрофон недоступен";
constexpr const char* kPillAsrError = "Ошибка распознавания";
constexpr const char* kPillNotInserted = "Не вставилось — текст в истории";
constexpr const char* kPillCommandFailed = "Команда не выполнена — в истории";
constexpr const char* kPillCommandNotInserted = "Не вставилось — команда в истории";
constexpr const char* kPillNoSelection = "Нет выделения";
constexpr const char* kPillTransformFailed = "Трансформ не удался";
constexpr const char* kPillTransformNotInserted = "Не вставилось";
constexpr const char* kPillTransformError = "Ошибка трансформа";

constexpr const char* kAsrLabel = "модель распознавания";
// Lower-case parts of an error text that say the GPU could not run recognition.
constexpr const char* kCudaErrorMarkers[] = {"cuda", "cublas", "cudnn", "cudart", "nvrtc",
                                             "gpu", "device driver", "out of memory", "cudaerror"};
constexpr const char* kAsrFailedText =
    "Модель распознавания не загрузилась — проверьте интернет и нажмите «Повторить». Остальное приложение работает.";
constexpr const char* kCommandEntryRecleanRefused =
    "Запись Command Mode не перечищается: ответ модели хранится только в ней";

constexpr int kAsrHintTerms = 120;

std::optional<TargetWindow> _target(const JobPtr& job) {
  if (!job) return std::nullopt;
  if (const auto* t = std::any_cast<TargetWindow>(&job->target_window)) return *t;
  return std::nullopt;
}

/// The job's target window title, or empty text.
std::string _title(const JobPtr& job) {
  auto t = _target(job);
  return t ? t->title : std::string();
}

std::string _job_label(const JobPtr& job) { return job ? std::to_string(job->id) : std::string("-"); }

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

std::string _json_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

Json _ok(const char* key) { return Json{{"ok", true}, {key, true}}; }
Json _err(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

bool _is_command_mode(const std::string& mode) { return mode == "command" || mode.rfind("command:", 0) == 0; }

}  // namespace

std::string new_entry_id() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = rng();
  std::string id(12, '0');
  for (int i = 0; i < 12; ++i) id[static_cast<std::size_t>(i)] = kHex[(bits >> (4 * i)) & 0xF];
  return id;
}

Audio resample_linear(const Audio& audio, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0 || from_rate == to_rate || audio.empty()) return audio;
  const double ratio = static_cast<double>(from_rate) / to_rate;
  auto out_len = static_cast<std::size_t>(std::llround(static_cast<double>(audio.size()) / ratio));
  Audio out(std::max<std::size_t>(out_len, 1));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double pos = static_cast<double>(i) * ratio;
    auto k = static_cast<std::size_t>(pos);
    if (k + 1 >= audio.size()) {
      out[i] = audio.back();
      continue;
    }
    double frac = pos - static_cast<double>(k);
    out[i] = static_cast<float>(audio[k] * (1.0 - frac) + audio[k + 1] * frac);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Construction

Orvel::Orvel(const core::Config& cfg, std::filesystem::path project_dir, std::filesystem::path config_dir,
             Components parts)
    : cfg_(cfg),
      asr_device_(cfg.asr.device),
      project_dir_(std::move(project_dir)),
      config_dir_(std::move(config_dir)),
      c_(std::move(parts)),
      clock_(c_.clock ? c_.clock : std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {})),
      sm_([this](State o, State n, const JobPtr& j) { on_state_change(o, n, j); }),
      carry_({.enabled = cfg.asr.context_carry,
              .max_chars = cfg.asr.context_carry_chars,
              .ttl_s = cfg.asr.context_carry_ttl_s,
              .time_fn = c_.carry_time}),
      ptt_(core::PttLogicCfg{.handsfree = cfg.hotkeys.handsfree,
                             .tap_threshold_s = cfg.hotkeys.tap_threshold_ms / 1000.0,
                             .double_window_s = cfg.hotkeys.double_tap_window_ms / 1000.0}) {
  if (!c_.tasks) c_.tasks = std::make_shared<ThreadRunner>();
  if (!c_.timers) c_.timers = std::make_shared<ThreadTimers>(c_.tasks);
  command_modifier_ = c_.commands && c_.commands->is_active() ? cfg_.command.modifier : std::string();
  if (cfg_.transforms.enabled && c_.transforms) transform_hotkeys_ = c_.transforms->hotkey_bindings();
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
    hotkeys_ = c_.make_hotkeys(std::move(cb), command_modifier_, transform_hotkeys_);
  }
  // Last: the bridge's callbacks refer to everything above.
  if (c_.make_app_bridge) c_.app_bridge = c_.make_app_bridge(*this);
}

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
  if (!cleaned_.compare_exchange_strong(expected, true)) return;
  _log().info("Завершение…");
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
  cancel_tap_timer();
  if (c_.overlay) {
    try {
      c_.overlay->stop();
    } catch (const std::exception& e) {
      _log().error("shutdown overlay: %s", e.what());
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

std::string Orvel::asr_error() const {
  std::lock_guard g(asr_error_mu_);
  return asr_error_;
}

// ---------------------------------------------------------------------------------------
// Hotkey handlers (keyboard-hook thread)

void Orvel::on_ptt_down() {
  cancel_tap_timer();
  if (paused_.load()) return;
  std::lock_guard key(key_lock_);
  apply(ptt_.on_down(clock_->monotonic()));
}

void Orvel::on_ptt_up() {
  std::lock_guard key(key_lock_);
  apply(ptt_.on_up(clock_->monotonic()));
}

void Orvel::apply(core::PttAction action) {
  switch (action) {
    case core::PttAction::START: start_recording(); break;
    case core::PttAction::STOP: stop_and_process(); break;
    case core::PttAction::DISCARD: discard_tap(); break;
    case core::PttAction::NONE: break;
  }
}

void Orvel::start_recording() {
  JobPtr job;
  try {
    job = sm_.begin_job();
  } catch (const core::InvalidTransition& e) {
    _log().warning("ptt start: %s", e.what());
    return;
  }
  try {
    job->target_window = c_.inserter->capture_target();
  } catch (const std::exception& e) {
    // Without a target the text goes to whatever window has the focus at insertion.
    _log().warning("inserter: %s", e.what());
  }
  try {
    c_.recorder->start();
  } catch (const RecorderError& e) {
    _log().error("Микрофон недоступен: %s", e.what());
    ptt_.reset();
    sm_.fail();
    c_.feedback->error();
    c_.overlay->error(kPillMicMissing);
    sm_.reset();
    return;
  }
  if (ptt_.handsfree_active())
    _log().info("Hands-free: запись пошла, остановить — нажатием %s", cfg_.hotkeys.push_to_talk);
  c_.feedback->start();
  c_.overlay->recording();
}

void Orvel::stop_and_process() {
  JobPtr job;
  double ts = 0.0;
  {
    auto hold = sm_.hold();
    if (sm_.state() != State::RECORDING) return;
    ts = perf_now();
    stop_ts_.store(ts);
    try {
      sm_.to(State::STOPPING);
    } catch (const core::InvalidTransition&) {
      return;
    }
    job = sm_.job();
  }
  c_.feedback->stop();
  c_.overlay->processing();
  if (!job) return;
  spawn("orvel-job", [this, job, ts] { process(job, ts); });
}

void Orvel::discard_tap() {
  JobPtr job = sm_.cancel();
  c_.recorder->cancel();
  c_.overlay->hide();
  if (job)
    _log().debug("Тап %.0f мс — запись брошена (job #%s)", static_cast<double>(cfg_.hotkeys.tap_threshold_ms), job->id);
  if (cfg_.hotkeys.tap_toggles_caps && cfg_.hotkeys.handsfree && !paused_.load()) {
    cancel_tap_timer();
    std::lock_guard g(tap_mu_);
    unsigned long long generation = ++tap_generation_;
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
  if (timer) timer->cancel();
}

bool Orvel::tap_timer_pending() const {
  std::lock_guard g(tap_mu_);
  return tap_timer_ != nullptr;
}

void Orvel::lone_tap_toggle(unsigned long long generation) {
  {
    std::lock_guard key(key_lock_);
    {
      std::lock_guard g(tap_mu_);
      if (generation != tap_generation_) return;  // cancelled or replaced meanwhile
      tap_timer_.reset();
    }
    if (paused_.load()) return;
    ptt_.reset();
  }
  // Outside the key lock: the toggle's own key events pass through the hook thread.
  if (hotkeys_) hotkeys_->toggle_caps_passthrough();
}

void Orvel::on_cancel() {
  {
    std::lock_guard key(key_lock_);
    ptt_.reset();
  }
  JobPtr job = sm_.cancel();
  if (!job) return;
  c_.recorder->cancel();
  c_.overlay->hide();
  _log().info("Отменено (job #%s)", job->id);
}

void Orvel::on_paste_last() { start_paste(false); }
void Orvel::on_paste_raw() { start_paste(true); }

void Orvel::start_paste(bool raw) {
  const char* tag = raw ? "paste-raw" : "paste-last";
  if (sm_.is_active()) {
    _log().info("%s: идёт диктовка — пропускаю", tag);
    return;
  }
  // The history is read on the paste thread: the hook thread never waits on the disk.
  spawn(raw ? "orvel-paste-raw" : "orvel-paste-last", [this, raw, tag] {
    std::optional<std::string> text;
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
    std::optional<TargetWindow> target;
    try {
      target = c_.inserter->capture_target();
    } catch (const std::exception& e) {
      _log().warning("inserter: %s", e.what());
    }
    InsertResult result;
    {
      std::lock_guard clip(clipboard_lock_);
      result = c_.inserter->insert(text, target, false);
    }
    if (result.ok) {
      _log().info("paste-last: вставлено %d симв.", _chars(text));
      _log().debug("paste-last: целевое окно %s", core::text::repr(result.window_title));
      c_.feedback->done();
    } else {
      _log().warning("paste-last: не вставлено (%s)", result.reason);
      c_.feedback->error();
    }
  } catch (const std::exception& e) {
    _log().exception("paste-last: %s", e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Dictation worker (orvel-job)

void Orvel::process(const JobPtr& job, double stop_ts) {
  try {
    process_body(job, stop_ts);
  } catch (const std::exception& e) {
    _log().exception("Непредвиденная ошибка обработки: %s", e.what());
    fail_job(job, "", _title(job));
  } catch (...) {
    _log().error("Непредвиденная ошибка обработки: %s", "unknown");
    fail_job(job, "", _title(job));
  }
}

void Orvel::process_body(const JobPtr& job, double stop_ts) {
  std::optional<Audio> audio = c_.recorder->stop();
  if (aborted(job)) return;
  if (!audio || audio->empty()) {
    _log().info("Пустая запись — нечего распознавать");
    to_done_or_reset(job, false);
    return;
  }
  const double speech_ms =
      static_cast<double>(audio->size()) / std::max(1, c_.recorder->samplerate()) * 1000.0;
  const std::string title = _title(job);
  safe_to(State::TRANSCRIBING, job);

  TranscribeResult result;
  try {
    std::lock_guard infer(infer_lock_);
    result = c_.asr->transcribe(*audio, asr_prompt(title));
  } catch (const AsrError& e) {
    _log().error("ASR: %s", e.what());
    fail_job(job, "", title);
    return;
  }
  const std::string raw = result.text;
  if (aborted(job)) {
    record(job, raw, {.status = "cancelled", .asr_ms = result.latency_ms, .audio = &*audio});
    return;
  }
  if (raw.empty()) {
    _log().info("Whisper вернул пустой текст (тишина/шум)");
    to_done_or_reset(job, false);
    return;
  }

  std::optional<std::string> snippet_body;
  if (cfg_.snippets.enabled && c_.snippets) snippet_body = c_.snippets->match(raw, cfg_.snippets.fuzzy_threshold);
  CleanupResult cr;
  std::string text;
  if (snippet_body) {
    text = *snippet_body;
    cr.text = *snippet_body;
    cr.raw = raw;
    cr.cleaned = *snippet_body;
    cr.mode = "raw";
    cr.reason = "snippet";
    _log().info("snippet: подставлен по триггеру ДО чистки (%d симв.)", _chars(*snippet_body));
  } else {
    if (c_.cleanup->is_active()) safe_to(State::CLEANING, job);
    {
      std::lock_guard infer(infer_lock_);
      cr = c_.cleanup->process(raw);
    }
    text = cr.text;
    if (cr.fell_back) _log().warning("Чистка не сработала (%s) — вставляю raw", cr.reason);
  }
  const std::optional<std::string> rec_cleaned = snippet_body ? snippet_body : cr.cleaned;
  const std::string rec_mode = snippet_body ? std::string("snippet") : cr.mode;

  if (aborted(job)) {
    record(job, raw,
           {.status = "cancelled", .asr_ms = result.latency_ms, .clean_ms = cr.latency_ms, .cleaned = rec_cleaned,
            .mode = rec_mode, .audio = &*audio});
    return;
  }
  safe_to(State::INSERTING, job);

  bool send_enter = cfg_.insert.send_enter;
  if (cfg_.app_profiles.enabled) {
    if (auto over = core::profile_send_enter(core::match_profile(title))) send_enter = *over;
  }
  InsertResult ins;
  {
    std::lock_guard clip(clipboard_lock_);
    ins = c_.inserter->insert(text, _target(job), send_enter);
  }
  const double total_ms = (perf_now() - stop_ts) * 1000.0;
  const std::string status = ins.ok ? "inserted" : "failed";
  record(job, raw,
         {.status = status, .asr_ms = result.latency_ms, .clean_ms = cr.latency_ms, .insert_ms = ins.latency_ms,
          .total_ms = total_ms, .speech_ms = speech_ms,
          .window_title = ins.window_title.empty() ? title : ins.window_title, .cleaned = rec_cleaned,
          .mode = rec_mode, .audio = &*audio});
  if (ins.ok) carry_.remember(title, text);
  if (cfg_.glossary.smart_learning) capture_correction(raw, cr);
  if (c_.eval && ins.ok) c_.eval->capture(*audio, raw, cr, result.latency_ms);
  if (cfg_.logging.latency) {
    _log().info("Латентность: ASR %.0f мс, clean %.0f мс, insert %.0f мс, total %.0f мс (%d симв., %s)",
                result.latency_ms, cr.latency_ms, ins.latency_ms, total_ms, _chars(text),
                cr.llm_used ? std::string("LLM") : cr.reason);
  }
  if (ins.ok) {
    safe_to(State::DONE, job);
    if_current(job, [this] {
      c_.feedback->done();
      c_.overlay->done();
    });
  } else {
    _log().warning("Не вставлено (%s) — текст сохранён в историю", ins.reason);
    if_current(job, [this] {
      sm_.fail();
      c_.feedback->error();
      c_.overlay->error(kPillNotInserted);
    });
  }
  reset_if_own(job);
}

std::optional<std::string> Orvel::asr_prompt(const std::string& window_title) {
  std::string base = core::text::strip(cfg_.asr.initial_prompt);
  std::string hint;
  if (c_.glossary) {
    try {
      hint = c_.glossary->asr_hint(kAsrHintTerms);
    } catch (...) {
      hint.clear();  // a broken glossary only costs the hint
    }
  }
  std::string carry = window_title.empty() ? std::string() : carry_.hint(window_title);
  std::vector<std::string> parts;
  for (const std::string* p : {&hint, &base, &carry}) {
    if (!p->empty()) parts.push_back(*p);
  }
  std::string prompt = core::text::strip(core::text::join(parts, " "));
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::pair<std::optional<std::string>, std::string> Orvel::snippet_cleaned(const std::string& raw,
                                                                         const CleanupResult& cr) {
  if (cfg_.snippets.enabled && c_.snippets) {
    if (auto body = c_.snippets->match(raw, cfg_.snippets.fuzzy_threshold)) return {*body, "snippet"};
  }
  return {cr.cleaned, cr.mode};
}

void Orvel::capture_correction(const std::string& raw, const CleanupResult& cr) {
  if (!cr.cleaned || cr.cleaned->empty() || !cr.llm_used) return;
  try {
    if (!c_.glossary) throw std::runtime_error("словарь не подключён");
    std::size_t n = c_.glossary->capture(raw, *cr.cleaned);
    if (n > 0) _log().info("smart-learning: новых кандидатов в словарь: %d", static_cast<long long>(n));
  } catch (const std::exception& e) {
    _log().debug("smart-learning: захват кандидата пропущен: %s", e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Command Mode

void Orvel::on_cmd_down() {
  cancel_tap_timer();
  if (paused_.load()) return;
  if (!c_.commands->is_active()) {
    _log().info("Command Mode: нет доступных LLM-бэкендов — игнорирую");
    return;
  }
  {
    std::lock_guard key(key_lock_);
    ptt_.reset();
  }
  JobPtr job;
  try {
    job = sm_.begin_job();
  } catch (const core::InvalidTransition& e) {
    _log().warning("cmd_down: %s", e.what());
    return;
  }
  job->is_command = true;
  try {
    job->target_window = c_.inserter->capture_target();
  } catch (const std::exception& e) {
    _log().warning("inserter: %s", e.what());
  }
  try {
    c_.recorder->start();
  } catch (const RecorderError& e) {
    _log().error("Микрофон недоступен: %s", e.what());
    sm_.fail();
    c_.feedback->error();
    c_.overlay->error(kPillMicMissing);
    sm_.reset();
    return;
  }
  _log().info("Command Mode: диктуйте команду над выделением…");
  c_.feedback->start();
  c_.overlay->command_recording();
}

void Orvel::on_cmd_up() {
  JobPtr job;
  double ts = 0.0;
  {
    auto hold = sm_.hold();
    job = sm_.job();
    if (sm_.state() != State::RECORDING || !job || !job->is_command) return;
    ts = perf_now();
    stop_ts_.store(ts);
    try {
      sm_.to(State::STOPPING);
    } catch (const core::InvalidTransition&) {
      return;
    }
  }
  c_.feedback->stop();
  c_.overlay->processing();
  spawn("orvel-command", [this, job, ts] { process_command(job, ts); });
}

void Orvel::process_command(const JobPtr& job, double stop_ts) {
  try {
    process_command_body(job, stop_ts);
  } catch (const std::exception& e) {
    _log().exception("Непредвиденная ошибка команды: %s", e.what());
    fail_job(job, "", _title(job));
  } catch (...) {
    _log().error("Непредвиденная ошибка команды: %s", "unknown");
    fail_job(job, "", _title(job));
  }
}

void Orvel::process_command_body(const JobPtr& job, double stop_ts) {
  std::optional<Audio> audio = c_.recorder->stop();
  if (aborted(job)) return;
  if (!audio || audio->empty()) {
    to_done_or_reset(job, false);
    return;
  }
  std::string selection;
  {
    std::lock_guard clip(clipboard_lock_);
    selection = c_.inserter->capture_selection();
  }
  job->selection = selection;
  if (!selection.empty()) _log().info("Command Mode: выделение %d симв.", _chars(selection));
  const std::string title = _title(job);
  safe_to(State::TRANSCRIBING, job);

  TranscribeResult result;
  try {
    std::lock_guard infer(infer_lock_);
    result = c_.asr->transcribe(*audio, asr_prompt());
  } catch (const AsrError& e) {
    _log().error("ASR: %s", e.what());
    fail_job(job, "", title);
    return;
  }
  const std::string instruction = result.text;
  if (aborted(job)) {
    record(job, instruction, {.status = "cancelled", .asr_ms = result.latency_ms, .mode = "command"});
    return;
  }
  if (instruction.empty()) {
    _log().info("Command Mode: команда не распознана (тишина)");
    to_done_or_reset(job, false);
    return;
  }
  safe_to(State::CLEANING, job);

  CommandResult cr = c_.commands->run(instruction, selection, [this, job](const std::string& name, bool is_cloud) {
    _log().info("Command Mode: выполняю через %s (%s)", name, is_cloud ? "ОБЛАКО" : "локально");
    if_current(job, [this, is_cloud] { c_.overlay->command_backend(is_cloud); });
  });
  if (aborted(job)) {
    record(job, instruction,
           {.status = "cancelled", .asr_ms = result.latency_ms, .clean_ms = cr.latency_ms,
            .cleaned = cr.text.empty() ? std::nullopt : std::optional<std::string>(cr.text), .mode = "command"});
    return;
  }
  if (!cr.ok) {
    _log().warning("Command Mode: не выполнено (%s) — команда сохранена в историю", cr.reason);
    record(job, instruction,
           {.status = "failed", .asr_ms = result.latency_ms, .clean_ms = cr.latency_ms, .mode = "command"});
    if_current(job, [this] {
      sm_.fail();
      c_.feedback->error();
      c_.overlay->error(kPillCommandFailed);
    });
    reset_if_own(job);
    return;
  }
  safe_to(State::INSERTING, job);
  InsertResult ins;
  {
    std::lock_guard clip(clipboard_lock_);
    ins = c_.inserter->insert(cr.text, _target(job), false);
  }
  const double total_ms = (perf_now() - stop_ts) * 1000.0;
  record(job, instruction,
         {.status = ins.ok ? "inserted" : "failed", .asr_ms = result.latency_ms, .clean_ms = cr.latency_ms,
          .insert_ms = ins.latency_ms, .total_ms = total_ms,
          .window_title = ins.window_title.empty() ? title : ins.window_title, .cleaned = cr.text,
          .mode = "command:" + cr.backend});
  if (cfg_.logging.latency) {
    _log().info("Команда: ASR %.0f мс, LLM %.0f мс (%s%s), insert %.0f мс, total %.0f мс", result.latency_ms,
                cr.latency_ms, cr.backend, cr.fell_back ? ", fallback" : "", ins.latency_ms, total_ms);
  }
  if (ins.ok) {
    safe_to(State::DONE, job);
    if_current(job, [this] {
      c_.feedback->done();
      c_.overlay->done();
    });
  } else {
    _log().warning("Команда выполнена, но не вставлена (%s) — результат в истории", ins.reason);
    if_current(job, [this] {
      sm_.fail();
      c_.feedback->error();
      c_.overlay->error(kPillCommandNotInserted);
    });
  }
  reset_if_own(job);
}

void Orvel::show_command_backend(const std::string& name, bool is_cloud) {
  _log().info("Command Mode: выполняю через %s (%s)", name, is_cloud ? "ОБЛАКО" : "локально");
  c_.overlay->command_backend(is_cloud);
}

// ---------------------------------------------------------------------------------------
// Transform runs

void Orvel::on_transform(const std::string& tid) {
  if (paused_.load()) return;
  if (!c_.transform_engine->is_active()) {
    _log().info("transform: движок неактивен (transforms.enabled=false / нет LLM)");
    return;
  }
  if (sm_.is_active()) {
    _log().info("transform: идёт диктовка — пропускаю");
    return;
  }
  std::optional<Transform> preset = c_.transforms->get(tid);
  if (!preset) {
    _log().warning("transform: пресет %s не найден", core::text::repr(tid));
    return;
  }
  TargetWindow target;
  try {
    target = c_.inserter->capture_target();
  } catch (const std::exception& e) {
    _log().warning("inserter: %s", e.what());
  }
  c_.overlay->processing();
  spawn("orvel-transform", [this, p = *preset, target] { run_transform(p, target); });
}

void Orvel::run_transform(const Transform& preset, const TargetWindow& target) {
  try {
    std::string selection;
    {
      std::lock_guard clip(clipboard_lock_);
      selection = c_.inserter->capture_selection();
    }
    if (core::text::strip(selection).empty()) {
      _log().info("transform «%s»: нет выделения", preset.name);
      c_.feedback->error();
      c_.overlay->error(kPillNoSelection);
      return;
    }
    TransformResult r = c_.transform_engine->run(
        preset.prompt, selection, [this](const std::string& name, bool is_cloud) { show_command_backend(name, is_cloud); });
    if (!r.ok || r.after.empty()) {
      _log().warning("transform «%s» не выполнен (%s)", preset.name, r.reason);
      c_.feedback->error();
      c_.overlay->error(kPillTransformFailed);
      return;
    }
    InsertResult ins;
    {
      std::lock_guard clip(clipboard_lock_);
      ins = c_.inserter->insert(r.after, target, false);
    }
    if (cfg_.logging.latency) {
      _log().info("transform «%s»: LLM %.0f мс (%s%s), insert %.0f мс, %d→%d симв.", preset.name, r.latency_ms,
                  r.backend, r.used_cloud ? ", облако" : "", ins.latency_ms, _chars(selection), _chars(r.after));
    }
    if (ins.ok) {
      if (c_.app_bridge) c_.app_bridge->set_last_transform(preset.name, selection, r.after);
      c_.feedback->done();
      c_.overlay->done();
    } else {
      _log().warning("transform «%s»: не вставлено (%s)", preset.name, ins.reason);
      c_.feedback->error();
      c_.overlay->error(kPillTransformNotInserted);
    }
  } catch (const std::exception& e) {
    _log().exception("transform «%s»: непредвиденная ошибка: %s", preset.name, e.what());
    c_.feedback->error();
    c_.overlay->error(kPillTransformError);
  }
}

// ---------------------------------------------------------------------------------------
// Recognition retry and history re-processing (bridge thread)

bool Orvel::init_asr(bool retry) {
  try {
    if (!c_.load_asr) throw AsrError("Модель не загружена — вызови load() на старте");
    c_.load_asr();
    {
      std::lock_guard g(asr_error_mu_);
      asr_error_.clear();
    }
    asr_ready_.store(true);
    _log().info("asr: модель готова (%s)", c_.asr_backend ? c_.asr_backend() : cfg_.asr.backend);
    set_runtime(Json{{"state", "done"}, {"label", kAsrLabel}, {"pct", 100}, {"asr_ready", true}});
    return true;
  } catch (const std::exception& e) {
    // A GPU that cannot run recognition gets one more attempt on the CPU; the second
    // attempt finds the device already on the CPU and reports its own failure.
    if (fallback_to_cpu_on_cuda_error(e)) return init_asr(retry);
    asr_ready_.store(false);
    {
      std::lock_guard g(asr_error_mu_);
      asr_error_ = e.what();
    }
    _log().error("asr: инициализация не удалась — приложение остаётся живым (диктовка до починки недоступна): %s",
                 e.what());
    set_runtime(Json{{"state", "error"}, {"label", kAsrLabel}, {"asr_failed", true}, {"error", kAsrFailedText}});
    return false;
  }
}

std::string Orvel::asr_device() const {
  std::lock_guard g(asr_error_mu_);
  return asr_device_;
}

bool Orvel::fallback_to_cpu_on_cuda_error(const std::exception& err) {
  const std::string backend = core::text::lower(cfg_.asr.backend);
  if (!backend.empty() && backend != "auto") return false;  // an explicit backend is respected
  {
    std::lock_guard g(asr_error_mu_);
    if (asr_device_ == "cpu") return false;
  }
  const std::string msg = core::text::lower(err.what());
  const bool cuda_like = std::any_of(std::begin(kCudaErrorMarkers), std::end(kCudaErrorMarkers),
                                     [&](const char* m) { return msg.find(m) != std::string::npos; });
  if (!cuda_like) return false;
  {
    std::lock_guard g(asr_error_mu_);
    asr_device_ = "cpu";
  }
  const std::string before = c_.asr_backend ? c_.asr_backend() : std::string();
  const std::string after = c_.resolve_asr_backend ? c_.resolve_asr_backend(true) : before;
  // Called from init_asr's handler: the error in flight is `err`.
  const std::string type = core::crashguard::error_type_name(std::current_exception());
  _log().warning(
      "asr: GPU не смог запустить распознавание (%s) — откат на CPU (%s → %s). Диктовка будет работать на "
      "процессоре (медленнее). Если хотите скорость GPU — обновите драйвер NVIDIA. Причина: %s",
      type, before, after, err.what());
  return true;
}

Json Orvel::retry_asr() {
  if (asr_ready_.load()) return _ok("ready");
  bool expected = false;
  if (!asr_retry_busy_.compare_exchange_strong(expected, true)) return _err("загрузка уже идёт");
  spawn("orvel-asr-retry", [this] {
    init_asr(true);
    asr_retry_busy_.store(false);
  });
  return _ok("started");
}

Json Orvel::history_retry_cleanup(const std::string& entry_id) {
  std::optional<Json> entry = c_.history ? c_.history->get(entry_id) : std::nullopt;
  if (!entry) return _err("запись не найдена");
  // A Command Mode entry keeps the model's answer nowhere else: cleaning the instruction
  // again would overwrite it.
  if (_is_command_mode(_json_text(*entry, "mode"))) return _err(kCommandEntryRecleanRefused);
  bool expected = false;
  if (!hist_retry_busy_.compare_exchange_strong(expected, true)) return _err("уже выполняется");
  spawn("orvel-hist-clean", [this, entry_id, raw = _json_text(*entry, "raw_text")] {
    try {
      CleanupResult cr;
      {
        std::lock_guard infer(infer_lock_);
        cr = c_.cleanup->process(raw);
      }
      auto [cleaned, mode] = snippet_cleaned(raw, cr);
      c_.history->update(entry_id, Json{{"cleaned_text", cleaned ? Json(*cleaned) : Json(nullptr)}, {"mode", mode}});
    } catch (const std::exception& e) {
      _log().warning("history: retry-чистка не удалась: %s", e.what());
    }
    hist_retry_busy_.store(false);
    broadcast_history();
  });
  return _ok("started");
}

Json Orvel::history_retry_transcript(const std::string& entry_id) {
  std::optional<Json> entry = c_.history ? c_.history->get(entry_id) : std::nullopt;
  if (!entry) return _err("запись не найдена");
  if (_json_text(*entry, "audio_file").empty()) return _err("нет сохранённого аудио для этой записи");
  bool expected = false;
  if (!hist_retry_busy_.compare_exchange_strong(expected, true)) return _err("уже выполняется");
  spawn("orvel-hist-retranscribe", [this, entry_id] {
    try {
      auto loaded = c_.audio_store ? c_.audio_store->load_wav(audio_dir(), entry_id) : std::nullopt;
      if (!loaded) {
        _log().warning("history: аудио для %s не прочиталось", entry_id);
      } else {
        // The recogniser works at 16 kHz; a recording kept at another rate is converted.
        Audio samples = resample_linear(loaded->first, loaded->second, kAsrSampleRate);
        TranscribeResult tr;
        CleanupResult cr;
        {
          std::lock_guard infer(infer_lock_);
          tr = c_.asr->transcribe(samples, asr_prompt());
          cr = c_.cleanup->process(tr.text);
        }
        auto [cleaned, mode] = snippet_cleaned(tr.text, cr);
        c_.history->update(entry_id, Json{{"raw_text", tr.text},
                                          {"cleaned_text", cleaned ? Json(*cleaned) : Json(nullptr)},
                                          {"mode", mode}});
      }
    } catch (const std::exception& e) {
      _log().warning("history: пере-распознавание не удалось: %s", e.what());
    }
    hist_retry_busy_.store(false);
    broadcast_history();
  });
  return _ok("started");
}

void Orvel::broadcast_history() {
  try {
    if (c_.app_bridge) c_.app_bridge->broadcast(Json{{"type", "history"}});
  } catch (const std::exception& e) {
    _log().debug("history: broadcast не отправлен: %s", e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Job guards and outcome recording

bool Orvel::aborted(const JobPtr& job) const {
  if (job->cancelled()) return true;
  return sm_.job() != job;
}

bool Orvel::safe_to(State state, const JobPtr& job) {
  auto hold = sm_.hold();  // the check and the change are one step
  if (aborted(job)) return false;
  try {
    sm_.to(state);
    return true;
  } catch (const core::InvalidTransition& e) {
    _log().debug("переход пропущен: %s", e.what());
    return false;
  }
}

void Orvel::if_current(const JobPtr& job, const std::function<void()>& signal) {
  auto hold = sm_.hold();
  if (!aborted(job)) signal();
}

void Orvel::reset_if_own(const JobPtr& job) {
  auto hold = sm_.hold();
  if (sm_.job() == job) sm_.reset();
}

void Orvel::record(const JobPtr& job, const std::string& raw_text, RecordArgs args) {
  HistoryEntry entry;
  entry.id = new_entry_id();
  if (cfg_.storage.keep_audio && args.audio) {
    try {
      if (!args.audio->empty() && c_.audio_store) {
        if (auto name = c_.audio_store->save_wav(audio_dir(), entry.id, *args.audio, c_.recorder->samplerate()))
          entry.audio_file = *name;
      }
    } catch (const std::exception& e) {
      _log().debug("history: аудио не сохранено: %s", e.what());
    }
  }
  entry.raw_text = raw_text;
  entry.cleaned_text = args.cleaned;
  entry.mode = args.mode;
  entry.target_window_title = args.window_title ? *args.window_title : _title(job);
  entry.status = args.status;
  entry.latency_ms = {args.asr_ms, args.clean_ms, args.insert_ms, args.total_ms};
  entry.speech_ms = args.speech_ms;
  if (c_.history) c_.history->append(std::move(entry));
}

void Orvel::fail_job(const JobPtr& job, const std::string& raw_text, const std::string& window_title) {
  record(job, raw_text, {.status = "failed", .window_title = window_title});
  if_current(job, [this] {
    sm_.fail();
    c_.feedback->error();
    c_.overlay->error(kPillAsrError);
  });
  reset_if_own(job);
}

void Orvel::to_done_or_reset(const JobPtr& job, bool played_sound) {
  {
    auto hold = sm_.hold();
    // A job found empty while still STOPPING has no direct road to DONE: take the same
    // road as an empty recognition, so the machine ends in IDLE.
    if (!aborted(job) && sm_.state() == State::STOPPING) safe_to(State::TRANSCRIBING, job);
    bool moved = safe_to(State::DONE, job);
    if (moved && played_sound) c_.feedback->done();
    if (!aborted(job)) c_.overlay->hide();
  }
  reset_if_own(job);
}

void Orvel::on_state_change(State old_state, State new_state, const JobPtr& job) {
  _log().debug("state: %s → %s (job=%s)", core::to_string(old_state), core::to_string(new_state), _job_label(job));
  c_.overlay->on_state(old_state, new_state, job);
}

void Orvel::spawn(const std::string& name, std::function<void()> body) { c_.tasks->spawn(name, std::move(body)); }

}  // namespace orvel
