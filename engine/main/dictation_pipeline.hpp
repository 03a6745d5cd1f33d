// dictation_pipeline.hpp: the one road of a recorded job, run by dictation and Command Mode
// alike: stop the recorder → recognise → check → the middle stage → check → insert → write
// the history entry → signal the outcome. A PipelineStage says what differs: the middle stage
// (the cleanup chain or a snippet for dictation; the language model over the selection for a
// command), what the entry keeps and what the job logs and shows.
//
// The pipeline also holds the job guards every worker uses: a job that was cancelled or
// superseded (a new press began another) changes no state, plays no cue and shows no pill;
// its entry is still written with what was recognised.
//
// Threading: run() on the job's worker thread; recognition and cleanup under the context's
// inference lock, insertion and selection under its clipboard lock (lock order in
// pipeline_context.hpp). Failure: run() never throws; any unexpected error ends the job in ERROR with
// a "failed" entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/dictation/records.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/history/entry_schema.hpp"
#include "main/pipeline_context.hpp"

namespace orvel {

/// The pill of a job whose recognition (or anything unexpected on its road) failed.
inline constexpr const char* kPillAsrError = "Ошибка распознавания";
/// The pill of a job whose microphone did not open or went away during the recording.
inline constexpr const char* kPillMicMissing = "Микрофон недоступен";

/// Arguments of one history entry (defaults as for a job that was never measured).
struct RecordArgs {
  core::EntryStatus status = core::EntryStatus::Other;
  double asr_ms = 0.0, clean_ms = 0.0, insert_ms = 0.0, total_ms = 0.0, speech_ms = 0.0;
  std::optional<std::string> window_title = std::nullopt;
  std::optional<std::string> cleaned = std::nullopt;
  std::string mode = std::string(core::EntryMode::kBlank);
  const core::Audio* audio = nullptr;
};

/// What the middle stage made of the recognised text.
struct StageResult {
  bool ok = true;                      // false: the stage failed; the job ends in ERROR
  std::string text;                    // what goes into the window
  std::optional<std::string> cleaned;  // the entry's cleaned text once inserted
  std::string mode;                    // the entry's mode once inserted
  // The entry's cleaned text and mode when the job ends before insertion (cancelled,
  // superseded, or the stage failed).
  std::optional<std::string> cut_cleaned;
  std::string cut_mode;
  double latency_ms = 0.0;  // the entry's clean latency
};

/// What the pipeline hands the stage once the text went to the window (or failed to).
struct Inserted {
  const std::string& raw;
  const std::string& text;
  const std::string& title;  // the job's target window title
  const core::InsertResult& insert;
  const core::Audio& audio;
  double asr_ms;
  double total_ms;
};

class DictationPipeline;

/// The part of the road that differs between dictation and Command Mode; one object per job.
class PipelineStage {
 public:
  /// The stage's fixed facts and texts (log templates take one "%s").
  struct Traits {
    std::string_view raw_mode;      // the entry's mode before the middle stage ran
    bool keeps_audio;               // the entry keeps the recording and its length
    bool carries_context;           // the recognition prompt carries the window's recent text
    const char* unexpected;         // ERROR line of an unexpected failure
    const char* empty_recording;    // INFO line for a recording without audio; null: none
    const char* empty_text;         // INFO line when nothing was recognised
    const char* pill_failed;        // the pill's text when the middle stage failed (ok false)
    const char* not_inserted;       // WARNING line when the insertion failed (its reason)
    const char* pill_not_inserted;  // the pill's text then
  };

  virtual ~PipelineStage() = default;
  virtual const Traits& traits() const = 0;
  /// Runs once the recording holds audio, before recognition.
  virtual void before_recognition(const core::JobPtr&) {}
  /// The middle stage over the recognised text `raw` (not empty).
  virtual StageResult run(const core::JobPtr& job, const std::string& raw) = 0;
  /// Logs why the middle stage failed (not called for a cancelled or superseded job).
  virtual void log_failure() {}
  /// Whether the insertion presses Enter after the text.
  virtual bool send_enter(const std::string&) const { return false; }
  /// After the entry was written: what the stage learns and logs of the inserted job.
  virtual void after_insert(const Inserted&) {}

 protected:
  /// What the road of `pipeline` uses: a stage works on the same components and locks.
  static PipelineContext& context_of(DictationPipeline& pipeline);
};

class DictationPipeline {
 public:
  explicit DictationPipeline(PipelineContext ctx) : ctx_(std::move(ctx)) {}
  DictationPipeline(const DictationPipeline&) = delete;
  DictationPipeline& operator=(const DictationPipeline&) = delete;

  /// The whole road of `job`, whose recording stopped at `stop_ts` (perf-counter seconds).
  void run(const core::JobPtr& job, double stop_ts, PipelineStage& stage);

  // ---- job guards ----
  /// True when the job was cancelled or is no longer the machine's job.
  bool aborted(const core::JobPtr& job) const;
  /// Changes the state only while the job is current; false when it did not.
  bool safe_to(core::State state, const core::JobPtr& job);
  /// Runs `signal` (cue, pill) only while the job is current, under the machine's lock.
  void if_current(const core::JobPtr& job, const std::function<void()>& signal);
  /// Resets the machine only when it still holds this job.
  void reset_if_own(const core::JobPtr& job);
  /// Writes the job's history entry (with the recording when audio is kept); never throws
  /// for a history or audio failure.
  void record(const core::JobPtr& job, const std::string& raw_text, RecordArgs args);
  /// A "failed" entry, then ERROR with the error cue and the recognition error pill.
  void fail_job(const core::JobPtr& job, const std::string& raw_text, const std::string& window_title);
  /// A job that ends with nothing to insert: DONE without a cue, pill hidden, IDLE.
  void to_done_or_reset(const core::JobPtr& job);

  // ---- shared with history re-processing ----
  /// The recognition prompt: glossary hint, configured prompt, context tail; none if empty.
  std::optional<std::string> asr_prompt(const std::string& window_title = "");
  /// The snippet body when the whole utterance is a trigger (and snippets are on).
  std::optional<std::string> snippet_for(const std::string& raw);

 private:
  friend class PipelineStage;  // the stages share the road's context

  void run_body(const core::JobPtr& job, double stop_ts, PipelineStage& stage);
  /// The microphone went away during the recording: what it heard before is recognised for
  /// the history only (never typed), and the job fails with the microphone's pill.
  void lose_microphone(const core::JobPtr& job, const std::string& why, const core::Audio* audio,
                       const PipelineStage& stage);

  PipelineContext ctx_;
};

/// The dictation stage: a snippet when the whole utterance is a trigger, otherwise the
/// cleanup chain; then context carry, smart learning and the evaluation capture.
/// It runs on the pipeline's context and guards.
std::unique_ptr<PipelineStage> make_dictation_stage(DictationPipeline& pipeline);

}  // namespace orvel
