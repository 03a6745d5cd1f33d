// dictation_pipeline.cpp: the one road of a recorded job, the job guards, and the dictation
// stage (snippet or cleanup chain, then context carry, smart learning and evaluation).
#include "main/dictation_pipeline.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/dictation/app_profiles.hpp"
#include "core/foundation/audio_format.hpp"
#include "core/history/history.hpp"
#include "main/orvel.hpp"

namespace orvel {

using core::EntryStatus;
using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kPillAsrError = "Ошибка распознавания";
constexpr int kAsrHintTerms = 120;

/// The job's target window title, or empty text.
std::string _title(const JobPtr& job) { return job && job->target_window ? job->target_window->title : std::string(); }

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

/// Dictation: a snippet for a whole-utterance trigger, else the cleanup chain.
class DictationStage final : public PipelineStage {
 public:
  explicit DictationStage(Orvel& app) : app_(app) {}

  const Traits& traits() const override {
    static const Traits kTraits{
        .raw_mode = "raw",
        .keeps_audio = true,
        .carries_context = true,
        .unexpected = "Непредвиденная ошибка обработки: %s",
        .empty_recording = "Пустая запись — нечего распознавать",
        .empty_text = "Whisper вернул пустой текст (тишина/шум)",
        .pill_failed = kPillAsrError,  // the chain never fails: its errors are unexpected ones
        .not_inserted = "Не вставлено (%s) — текст сохранён в историю",
        .pill_not_inserted = "Не вставилось — текст в истории",
    };
    return kTraits;
  }

  StageResult run(const JobPtr& job, const std::string& raw) override {
    Components& c = app_.components();
    StageResult out;
    if (std::optional<std::string> body = app_.pipeline().snippet_for(raw)) {
      cr_.text = *body;
      cr_.raw = raw;
      cr_.cleaned = *body;
      cr_.mode = core::CleanupMode::RAW;
      cr_.reason = "snippet";
      _log().info("snippet: подставлен по триггеру ДО чистки (%d симв.)", _chars(*body));
      out.mode = "snippet";
    } else {
      if (c.cleanup->is_active()) app_.pipeline().safe_to(State::CLEANING, job);
      {
        std::lock_guard infer(app_.infer_lock());
        cr_ = c.cleanup->process(raw);
      }
      if (cr_.fell_back) _log().warning("Чистка не сработала (%s) — вставляю raw", cr_.reason);
      out.mode = std::string(core::to_string(cr_.mode));
    }
    out.text = cr_.text;
    out.cleaned = cr_.cleaned;
    out.cut_cleaned = out.cleaned;
    out.cut_mode = out.mode;
    out.latency_ms = cr_.latency_ms;
    return out;
  }

  bool send_enter(const std::string& title) const override {
    const core::Config& cfg = app_.cfg();
    bool send_enter = cfg.insert.send_enter;
    if (cfg.app_profiles.enabled) {
      if (auto over = core::profile_send_enter(core::match_profile(title))) send_enter = *over;
    }
    return send_enter;
  }

  void after_insert(const Inserted& done) override {
    const core::Config& cfg = app_.cfg();
    Components& c = app_.components();
    if (done.insert.ok) app_.context_carry().remember(done.title, done.text);
    if (cfg.glossary.smart_learning) capture_correction(done.raw);
    if (c.eval && done.insert.ok) c.eval->capture(done.audio, done.raw, cr_, done.asr_ms);
    if (cfg.logging.latency) {
      _log().info("Латентность: ASR %.0f мс, clean %.0f мс, insert %.0f мс, total %.0f мс (%d симв., %s)",
                  done.asr_ms, cr_.latency_ms, done.insert.latency_ms, done.total_ms, _chars(done.text),
                  cr_.llm_used ? std::string("LLM") : cr_.reason);
    }
  }

 private:
  /// Smart learning: a correction the language model made becomes a glossary candidate.
  void capture_correction(const std::string& raw) {
    if (!cr_.cleaned || cr_.cleaned->empty() || !cr_.llm_used) return;
    try {
      const std::shared_ptr<core::Glossary>& glossary = app_.components().glossary;
      if (!glossary) throw std::runtime_error("словарь не подключён");
      const std::size_t n = glossary->capture(raw, *cr_.cleaned).size();
      if (n > 0) _log().info("smart-learning: новых кандидатов в словарь: %d", static_cast<long long>(n));
    } catch (const std::exception& e) {
      _log().debug("smart-learning: захват кандидата пропущен: %s", e.what());
    }
  }

  Orvel& app_;
  core::CleanupResult cr_;
};

}  // namespace

std::unique_ptr<PipelineStage> make_dictation_stage(Orvel& app) { return std::make_unique<DictationStage>(app); }

// ---------------------------------------------------------------------------------------
// The road

void DictationPipeline::run(const JobPtr& job, double stop_ts, PipelineStage& stage) {
  try {
    run_body(job, stop_ts, stage);
  } catch (const std::exception& e) {
    _log().exception(stage.traits().unexpected, e.what());
    fail_job(job, "", _title(job));
  } catch (...) {
    _log().error(stage.traits().unexpected, "unknown");
    fail_job(job, "", _title(job));
  }
}

void DictationPipeline::run_body(const JobPtr& job, double stop_ts, PipelineStage& stage) {
  const PipelineStage::Traits& traits = stage.traits();
  Components& c = app_.components();

  std::optional<core::Audio> audio = c.recorder->stop();
  if (aborted(job)) return;
  if (!audio || audio->empty()) {
    if (traits.empty_recording) _log().info("%s", traits.empty_recording);
    to_done_or_reset(job, false);
    return;
  }
  const core::Audio* kept = traits.keeps_audio ? &*audio : nullptr;
  const double speech_ms =
      kept ? static_cast<double>(audio->size()) / core::kSampleRate * 1000.0 : 0.0;
  stage.before_recognition(job);
  const std::string title = _title(job);
  safe_to(State::TRANSCRIBING, job);

  core::TranscribeResult heard;
  try {
    std::lock_guard infer(app_.infer_lock());
    heard = c.asr->transcribe(*audio, asr_prompt(traits.carries_context ? title : std::string()));
  } catch (const core::ASRError& e) {
    _log().error("ASR: %s", e.what());
    fail_job(job, "", title);
    return;
  }
  const std::string raw = heard.text;
  if (aborted(job)) {
    record(job, raw, {.status = EntryStatus::Cancelled, .asr_ms = heard.latency_ms, .mode = traits.raw_mode, .audio = kept});
    return;
  }
  if (raw.empty()) {
    _log().info("%s", traits.empty_text);
    to_done_or_reset(job, false);
    return;
  }

  const StageResult mid = stage.run(job, raw);
  if (aborted(job)) {
    record(job, raw,
           {.status = EntryStatus::Cancelled, .asr_ms = heard.latency_ms, .clean_ms = mid.latency_ms, .cleaned = mid.cut_cleaned,
            .mode = mid.cut_mode, .audio = kept});
    return;
  }
  if (!mid.ok) {
    stage.log_failure();
    record(job, raw,
           {.status = EntryStatus::Failed, .asr_ms = heard.latency_ms, .clean_ms = mid.latency_ms, .cleaned = mid.cut_cleaned,
            .mode = mid.cut_mode, .audio = kept});
    if_current(job, [&] {
      app_.sm().fail();
      c.feedback->error();
      c.overlay->error(traits.pill_failed);
    });
    reset_if_own(job);
    return;
  }

  safe_to(State::INSERTING, job);
  const bool send_enter = stage.send_enter(title);
  core::InsertResult ins;
  {
    std::lock_guard clip(app_.clipboard_lock());
    ins = c.inserter->insert(mid.text, job->target_window, send_enter);
  }
  const double total_ms = (app_.perf_now() - stop_ts) * 1000.0;
  record(job, raw,
         {.status = ins.ok ? EntryStatus::Inserted : EntryStatus::Failed, .asr_ms = heard.latency_ms, .clean_ms = mid.latency_ms,
          .insert_ms = ins.latency_ms, .total_ms = total_ms, .speech_ms = speech_ms,
          .window_title = ins.window_title.empty() ? title : ins.window_title, .cleaned = mid.cleaned,
          .mode = mid.mode, .audio = kept});
  stage.after_insert({raw, mid.text, title, ins, *audio, heard.latency_ms, total_ms});
  if (ins.ok) {
    safe_to(State::DONE, job);
    if_current(job, [&] {
      c.feedback->done();
      c.overlay->done();
    });
  } else {
    _log().warning(traits.not_inserted, ins.reason);
    if_current(job, [&] {
      app_.sm().fail();
      c.feedback->error();
      c.overlay->error(traits.pill_not_inserted);
    });
  }
  reset_if_own(job);
}

// ---------------------------------------------------------------------------------------
// Prompt and snippet rule

std::optional<std::string> DictationPipeline::asr_prompt(const std::string& window_title) {
  const Components& c = app_.components();
  std::string base = core::text::strip(app_.cfg().asr.initial_prompt);
  std::string hint;
  if (c.glossary) {
    try {
      hint = c.glossary->asr_hint(kAsrHintTerms);
    } catch (...) {
      hint.clear();  // a broken glossary only costs the hint
    }
  }
  std::string carry = window_title.empty() ? std::string() : app_.context_carry().hint(window_title);
  std::vector<std::string> parts;
  for (const std::string* p : {&hint, &base, &carry}) {
    if (!p->empty()) parts.push_back(*p);
  }
  std::string prompt = core::text::strip(core::text::join(parts, " "));
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::optional<std::string> DictationPipeline::snippet_for(const std::string& raw) {
  const core::Config& cfg = app_.cfg();
  const Components& c = app_.components();
  if (!cfg.snippets.enabled || !c.snippets) return std::nullopt;
  return c.snippets->match(raw, cfg.snippets.fuzzy_threshold);
}

// ---------------------------------------------------------------------------------------
// Job guards and outcome recording

bool DictationPipeline::aborted(const JobPtr& job) const {
  if (job->cancelled()) return true;
  return app_.sm().job() != job;
}

bool DictationPipeline::safe_to(State state, const JobPtr& job) {
  auto hold = app_.sm().hold();  // the check and the change are one step
  if (aborted(job)) return false;
  if (const auto refused = app_.sm().try_to(state)) {
    _log().debug("переход пропущен: %s", refused->message());
    return false;
  }
  return true;
}

void DictationPipeline::if_current(const JobPtr& job, const std::function<void()>& signal) {
  auto hold = app_.sm().hold();
  if (!aborted(job)) signal();
}

void DictationPipeline::reset_if_own(const JobPtr& job) {
  auto hold = app_.sm().hold();
  if (app_.sm().job() == job) app_.sm().reset();
}

void DictationPipeline::record(const JobPtr& job, const std::string& raw_text, RecordArgs args) {
  const Components& c = app_.components();
  core::HistoryEntry entry;
  entry.id = core::History::new_id();
  if (app_.cfg().storage.keep_audio && args.audio) {
    try {
      if (!args.audio->empty() && c.audio_store) {
        if (auto name = c.audio_store->save_wav(app_.audio_dir(), entry.id, *args.audio,
                                                core::kSampleRate))
          entry.audio_file = *name;
      }
    } catch (const std::exception& e) {
      _log().debug("history: аудио не сохранено: %s", e.what());
    }
  }
  entry.raw_text = raw_text;
  entry.cleaned_text = args.cleaned;
  entry.mode = core::EntryMode(args.mode);
  entry.target_window_title = args.window_title ? *args.window_title : _title(job);
  entry.status = args.status;
  entry.latency_ms = {args.asr_ms, args.clean_ms, args.insert_ms, args.total_ms};
  entry.speech_ms = args.speech_ms;
  if (c.history) c.history->append(entry);
}

void DictationPipeline::fail_job(const JobPtr& job, const std::string& raw_text, const std::string& window_title) {
  record(job, raw_text, {.status = EntryStatus::Failed, .window_title = window_title});
  if_current(job, [this] {
    app_.sm().fail();
    app_.components().feedback->error();
    app_.components().overlay->error(kPillAsrError);
  });
  reset_if_own(job);
}

void DictationPipeline::to_done_or_reset(const JobPtr& job, bool played_sound) {
  {
    auto hold = app_.sm().hold();
    // A job found empty while still STOPPING has no direct road to DONE: take the same
    // road as an empty recognition, so the machine ends in IDLE.
    if (!aborted(job) && app_.sm().state() == State::STOPPING) safe_to(State::TRANSCRIBING, job);
    bool moved = safe_to(State::DONE, job);
    if (moved && played_sound) app_.components().feedback->done();
    if (!aborted(job)) app_.components().overlay->hide();
  }
  reset_if_own(job);
}

}  // namespace orvel
