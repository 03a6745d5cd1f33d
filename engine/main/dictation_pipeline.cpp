// dictation_pipeline.cpp: the one road of a recorded job and the job guards.
#include "main/dictation_pipeline.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/foundation/audio_format.hpp"
#include "core/history/history.hpp"

namespace orvel {

using core::EntryStatus;
using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr int kAsrHintTerms = 120;

/// The job's target window title, or empty text.
std::string _title(const JobPtr& job) { return job && job->target_window ? job->target_window->title : std::string(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The road

void DictationPipeline::run(const JobPtr& job, double stop_ts, PipelineStage& stage) {
  // A job that throws on its worker thread still ends in ERROR with an entry. The entry's text is
  // left empty even if recognition had finished, because the recognised text is local to run_body.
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
  PipelineContext& c = ctx_;

  // Stopping comes before the first check so that a cancelled job also ends its recording. Nothing
  // has been recognised yet, so an abort here leaves no history entry.
  std::optional<core::Audio> audio = c.recorder->stop();
  if (aborted(job)) return;
  // Must precede the empty check: a microphone lost before it delivered audio would otherwise end
  // quietly as an empty recording instead of showing its error.
  if (const std::optional<std::string> lost = c.recorder->lost_microphone()) {
    lose_microphone(job, *lost, audio ? &*audio : nullptr, stage);
    return;
  }
  if (!audio || audio->empty()) {
    if (traits.empty_recording) _log().info("%s", traits.empty_recording);
    to_done_or_reset(job);
    return;
  }
  // Points into the local recording, so it is valid only until run_body returns. Null makes the
  // entry drop both the audio and its length; otherwise the length is samples over rate, so 2 *
  // kSampleRate samples give 2000 ms.
  const core::Audio* kept = traits.keeps_audio ? &*audio : nullptr;
  const double speech_ms =
      kept ? static_cast<double>(audio->size()) / core::kSampleRate * 1000.0 : 0.0;
  stage.before_recognition(job);
  const std::string title = _title(job);
  safe_to(State::TRANSCRIBING, job);

  core::TranscribeResult heard;
  try {
    // The prompt is built as an argument of the call, so it too is made under the inference lock.
    // The lock ends with this block, before the middle stage, which may take it itself.
    std::lock_guard infer(ctx_.infer_lock);
    heard = c.asr->transcribe(*audio, asr_prompt(traits.carries_context ? title : std::string()));
  } catch (const core::ASRError& e) {
    _log().error("ASR: %s", e.what());
    fail_job(job, "", title);
    return;
  }
  const std::string raw = heard.text;
  // Tested before the empty check, so a job cancelled during recognition gets a Cancelled entry
  // even when nothing was heard; an uncancelled job with no text gets no entry.
  if (aborted(job)) {
    record(job, raw,
           {.status = EntryStatus::Cancelled, .asr_ms = heard.latency_ms, .mode = std::string(traits.raw_mode),
            .audio = kept});
    return;
  }
  if (raw.empty()) {
    _log().info("%s", traits.empty_text);
    to_done_or_reset(job);
    return;
  }

  // From here an early end records the stage's cut_cleaned and cut_mode, while cleaned and mode
  // are used only after an insertion attempt.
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
      ctx_.sm.fail();
      c.feedback->error();
      c.overlay->error(traits.pill_failed);
    });
    reset_if_own(job);
    return;
  }

  safe_to(State::INSERTING, job);
  const core::AfterInsert after = stage.send_enter(title) ? core::AfterInsert::PressEnter : core::AfterInsert::Stay;
  core::InsertResult ins;
  {
    // Held for the insertion alone; the history write and the stage's follow-up run after it is
    // released.
    std::lock_guard clip(ctx_.clipboard_lock);
    ins = c.inserter->insert(mid.text, job->target_window, after);
  }
  // Both ends are on the same counter, and the span includes waits for the locks: a stop at 12.5 s
  // and an insertion finished at 13.9 s give 1400 ms.
  const double total_ms = (ctx_.perf_now() - stop_ts) * 1000.0;
  // There is no abort check before this entry, because the insertion has already happened: a job
  // superseded meanwhile is still recorded by the insertion's outcome. The inserter's window title
  // wins over the job's when it is not empty.
  record(job, raw,
         {.status = ins.ok ? EntryStatus::Inserted : EntryStatus::Failed, .asr_ms = heard.latency_ms, .clean_ms = mid.latency_ms,
          .insert_ms = ins.latency_ms, .total_ms = total_ms, .speech_ms = speech_ms,
          .window_title = ins.window_title.empty() ? title : ins.window_title, .cleaned = mid.cleaned,
          .mode = mid.mode, .audio = kept});
  // Called for a failed insertion too, so the stage must look at insert.ok. The struct holds
  // references to locals and must not be kept past the call.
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
      ctx_.sm.fail();
      c.feedback->error();
      c.overlay->error(traits.pill_not_inserted);
    });
  }
  reset_if_own(job);
}

void DictationPipeline::lose_microphone(const JobPtr& job, const std::string& why, const core::Audio* audio,
                                        const PipelineStage& stage) {
  _log().error("Микрофон недоступен: %s", why);
  const PipelineStage::Traits& traits = stage.traits();
  const core::Audio* kept = traits.keeps_audio && audio && !audio->empty() ? audio : nullptr;
  safe_to(State::TRANSCRIBING, job);
  core::TranscribeResult heard;
  if (audio && !audio->empty()) {
    try {
      std::lock_guard infer(ctx_.infer_lock);
      // Recognised without a prompt: neither the glossary hint, the configured text nor the
      // window's context is passed.
      heard = ctx_.asr->transcribe(*audio, std::nullopt);
    } catch (const core::ASRError& e) {
      // Only the text is lost: heard keeps its defaults and the Failed entry below is still
      // written, with the recording if the stage keeps it.
      _log().error("ASR: %s", e.what());
    }
  }
  record(job, heard.text,
         {.status = EntryStatus::Failed, .asr_ms = heard.latency_ms,
          .speech_ms = kept ? static_cast<double>(kept->size()) / core::kSampleRate * 1000.0 : 0.0,
          .mode = std::string(traits.raw_mode), .audio = kept});
  if_current(job, [this] {
    ctx_.sm.fail();
    ctx_.feedback->error();
    ctx_.overlay->error(kPillMicMissing);
  });
  reset_if_own(job);
}

// ---------------------------------------------------------------------------------------
// Prompt and snippet rule

std::optional<std::string> DictationPipeline::asr_prompt(const std::string& window_title) {
  const PipelineContext& c = ctx_;
  std::string base = core::text::strip(ctx_.cfg.asr.initial_prompt);
  std::string hint;
  if (c.glossary) {
    try {
      hint = c.glossary->asr_hint(kAsrHintTerms);
    } catch (...) {
      hint.clear();  // a broken glossary only costs the hint
    }
  }
  // An empty title skips the carry, which is how stages without context and callers using the
  // default argument leave it out.
  std::string carry = window_title.empty() ? std::string() : ctx_.carry.hint(window_title);
  std::vector<std::string> parts;
  for (const std::string* p : {&hint, &base, &carry}) {
    // Skipping empty parts avoids doubled spaces: hint "A B", no configured prompt and carry "c"
    // give "A B c".
    if (!p->empty()) parts.push_back(*p);
  }
  std::string prompt = core::text::strip(core::text::join(parts, " "));
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::optional<std::string> DictationPipeline::snippet_for(const std::string& raw) {
  const core::Config& cfg = ctx_.cfg;
  const PipelineContext& c = ctx_;
  // No value means there is no snippet to use, and the dictation stage then goes on to the cleanup
  // chain.
  if (!cfg.snippets.enabled || !c.snippets) return std::nullopt;
  return c.snippets->match(raw, cfg.snippets.fuzzy_threshold);
}

// Friendship is not inherited, so concrete stages cannot read ctx_ themselves and go through this
// base class function. The reference lives as long as the pipeline.
PipelineContext& PipelineStage::context_of(DictationPipeline& pipeline) { return pipeline.ctx_; }

// ---------------------------------------------------------------------------------------
// Job guards and outcome recording

bool DictationPipeline::aborted(const JobPtr& job) const {
  if (job->cancelled()) return true;
  // Compares pointers: once a new press has given the machine another job, the old one counts as
  // aborted without ever being cancelled. The job must not be null.
  return ctx_.sm.job() != job;
}

bool DictationPipeline::safe_to(State state, const JobPtr& job) {
  auto hold = ctx_.sm.hold();  // the check and the change are one step
  if (aborted(job)) return false;
  // try_to returns the refusal, so a value here means the state did not change.
  if (const auto refused = ctx_.sm.try_to(state)) {
    _log().debug("переход пропущен: %s", refused->message());
    return false;
  }
  return true;
}

void DictationPipeline::if_current(const JobPtr& job, const std::function<void()>& signal) {
  // The signal runs under the hold, so no new job can take over between the check and the cue or
  // pill. Guards nest on one thread, as in to_done_or_reset, so hold() must allow that.
  auto hold = ctx_.sm.hold();
  if (!aborted(job)) signal();
}

void DictationPipeline::reset_if_own(const JobPtr& job) {
  auto hold = ctx_.sm.hold();
  // Compares the job only and does not use aborted(): a cancelled job that the machine still holds
  // must be reset too, or the machine would stay on it.
  if (ctx_.sm.job() == job) ctx_.sm.reset();
}

void DictationPipeline::record(const JobPtr& job, const std::string& raw_text, RecordArgs args) {
  const PipelineContext& c = ctx_;
  core::HistoryEntry entry;
  entry.id = core::History::new_id();
  if (ctx_.cfg.storage.keep_audio && args.audio) {
    try {
      // The file is saved under the entry's id before the entry is appended, so the entry can name
      // it. A failed save leaves audio_file unset and the entry is still written.
      if (!args.audio->empty() && c.audio_store) {
        if (auto name = c.audio_store->save_wav(ctx_.audio_dir, entry.id, *args.audio,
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
  // A title that was passed is used even if empty; only an absent one falls back to the job's
  // window.
  entry.target_window_title = args.window_title ? *args.window_title : _title(job);
  entry.status = args.status;
  entry.latency_ms = {args.asr_ms, args.clean_ms, args.insert_ms, args.total_ms};
  entry.speech_ms = args.speech_ms;
  if (c.history) c.history->append(entry);
}

void DictationPipeline::fail_job(const JobPtr& job, const std::string& raw_text, const std::string& window_title) {
  // Written outside the guard, so a superseded job still leaves its entry while the state, cue and
  // pill stay with the newer job.
  record(job, raw_text, {.status = EntryStatus::Failed, .window_title = window_title});
  if_current(job, [this] {
    ctx_.sm.fail();
    ctx_.feedback->error();
    ctx_.overlay->error(kPillAsrError);
  });
  reset_if_own(job);
}

void DictationPipeline::to_done_or_reset(const JobPtr& job) {
  {
    // One hold spans the state test, both transitions and the hiding of the pill, so a new press
    // cannot slip in between and lose its own pill.
    auto hold = ctx_.sm.hold();
    // A job found empty while still STOPPING has no direct road to DONE: take the same
    // road as an empty recognition, so the machine ends in IDLE.
    if (!aborted(job) && ctx_.sm.state() == State::STOPPING) safe_to(State::TRANSCRIBING, job);
    safe_to(State::DONE, job);
    if (!aborted(job)) ctx_.overlay->hide();
  }
  reset_if_own(job);
}

}  // namespace orvel
