// dictation_stage.cpp: the dictation stage of the pipeline: a snippet when the whole
// utterance is a trigger, otherwise the cleanup chain; then context carry, smart learning and
// the evaluation capture.
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/dictation/app_profiles.hpp"
#include "main/dictation_pipeline.hpp"
#include "main/pipeline_context.hpp"

namespace orvel {

using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

/// Dictation: a snippet for a whole-utterance trigger, else the cleanup chain.
class DictationStage final : public PipelineStage {
 public:
  // Keeps references to the pipeline and its context, so the pipeline must outlive the stage.
  explicit DictationStage(DictationPipeline& pipeline) : pipeline_(pipeline), ctx_(context_of(pipeline)) {}

  const Traits& traits() const override {
    // One table shared by all dictation jobs. Its fields are views and bare pointers, so they may
    // only point at text that lives as long as the program.
    static const Traits kTraits{
        .raw_mode = core::EntryMode::kBlank,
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
    PipelineContext& c = ctx_;
    StageResult out;
    // Tried before the cleanup chain, so a trigger goes in as its stored body, without waiting for
    // the inference lock.
    if (std::optional<std::string> body = pipeline_.snippet_for(raw)) {
      // Filled by hand because after_insert reads cr_ whichever branch ran. Fields not set here
      // keep their defaults, which relies on each job having a fresh stage.
      cr_.text = *body;
      cr_.raw = raw;
      cr_.cleaned = *body;
      cr_.mode = core::CleanupMode::RAW;
      cr_.reason = "snippet";
      _log().info("snippet: подставлен по триггеру ДО чистки (%d симв.)", _chars(*body));
      out.mode = core::EntryMode::kSnippet;
    } else {
      // Only the state change depends on the chain being active; process runs either way, and an
      // inactive chain leaves the machine in TRANSCRIBING until insertion.
      if (c.cleanup->is_active()) pipeline_.safe_to(State::CLEANING, job);
      {
        std::lock_guard infer(ctx_.infer_lock);
        cr_ = c.cleanup->process(raw);
      }
      // A fallback is not a failure: ok stays true and the job goes on to insertion with the text
      // the chain returned.
      if (cr_.fell_back) _log().warning("Чистка не сработала (%s) — вставляю raw", cr_.reason);
      out.mode = std::string(core::to_string(cr_.mode));
    }
    out.text = cr_.text;
    out.cleaned = cr_.cleaned;
    // Cleanup is complete by now, so a job cancelled before insertion keeps the same cleaned text
    // and mode in its entry as an inserted one.
    out.cut_cleaned = out.cleaned;
    out.cut_mode = out.mode;
    out.latency_ms = cr_.latency_ms;
    return out;
  }

  bool send_enter(const std::string& title) const override {
    const core::Config& cfg = ctx_.cfg;
    bool send_enter = cfg.insert.send_enter;
    if (cfg.app_profiles.enabled) {
      // A profile with a value wins in both directions: configured true and profile false gives no
      // Enter. A profile without one leaves the configured value.
      if (auto over = core::profile_send_enter(core::match_profile(title))) send_enter = *over;
    }
    return send_enter;
  }

  void after_insert(const Inserted& done) override {
    const core::Config& cfg = ctx_.cfg;
    PipelineContext& c = ctx_;
    // Stored under the job's title, the key asr_prompt later uses to look up the carry for the
    // next dictation. Text that never reached the window is not remembered.
    if (done.insert.ok) ctx_.carry.remember(done.title, done.text);
    // Does not depend on the insertion: it compares the recognised text with its cleaned form, and
    // both exist even when the window refused the text.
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
    // Only changes made by the language model count as corrections; a result produced without it
    // yields no candidates.
    if (!cr_.cleaned || cr_.cleaned->empty() || !cr_.llm_used) return;
    try {
      const std::shared_ptr<core::Glossary>& glossary = ctx_.glossary;
      // Thrown to reach the handler below. Exceptions must stop there: one that escaped would
      // reach DictationPipeline::run, which would fail a job whose text may already be in the
      // window.
      if (!glossary) throw std::runtime_error("словарь не подключён");
      const std::size_t n = glossary->capture(raw, *cr_.cleaned).size();
      if (n > 0) _log().info("smart-learning: новых кандидатов в словарь: %d", static_cast<long long>(n));
    } catch (const std::exception& e) {
      _log().debug("smart-learning: захват кандидата пропущен: %s", e.what());
    }
  }

  DictationPipeline& pipeline_;
  PipelineContext& ctx_;
  // Set by run and read by after_insert, so the order of these calls matters and a stage cannot
  // serve two jobs at once.
  core::CleanupResult cr_;
};

}  // namespace

std::unique_ptr<PipelineStage> make_dictation_stage(DictationPipeline& pipeline) {
  return std::make_unique<DictationStage>(pipeline);
}

}  // namespace orvel
