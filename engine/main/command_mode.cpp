// command_mode.cpp: Command Mode's stage of the pipeline and its backend display.
#include "main/command_mode.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "main/pipeline_context.hpp"

namespace orvel {

using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

// Counts characters, not bytes: five Cyrillic letters are logged as 5, not 10.
long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

/// The instruction over the selection, through the Command Mode engine.
class CommandStage final : public PipelineStage {
 public:
  CommandStage(CommandMode& mode, DictationPipeline& pipeline, const std::shared_ptr<core::CommandEngine>& commands)
      : mode_(mode), pipeline_(pipeline), ctx_(context_of(pipeline)), commands_(commands) {}

  const Traits& traits() const override {
    static const Traits kTraits{
        .raw_mode = core::EntryMode::kCommand,
        .keeps_audio = false,
        .carries_context = false,  // an instruction is no continuation of the window's text
        .unexpected = "Непредвиденная ошибка команды: %s",
        .empty_recording = nullptr,
        .empty_text = "Command Mode: команда не распознана (тишина)",
        .pill_failed = "Команда не выполнена — в истории",
        .not_inserted = "Команда выполнена, но не вставлена (%s) — результат в истории",
        .pill_not_inserted = "Не вставилось — команда в истории",
    };
    return kTraits;
  }

  // Captures the selected text that run() works on, so it has to come first; otherwise the engine
  // would get an empty selection. The inner block holds the clipboard lock for the capture alone,
  // not for the job write and the log.
  void before_recognition(const JobPtr& job) override {
    {
      std::lock_guard clip(ctx_.clipboard_lock);
      selection_ = ctx_.inserter->capture_selection();
    }
    job->selection = selection_;
    if (!selection_.empty()) _log().info("Command Mode: выделение %d симв.", _chars(selection_));
  }

  // Moves the job to CLEANING, then runs the engine on the instruction and the saved selection.
  // The result stays in cr_ because log_failure and after_insert read it later; ok is passed on as
  // it came, so a failed command is reported through the returned result.
  StageResult run(const JobPtr& job, const std::string& instruction) override {
    pipeline_.safe_to(State::CLEANING, job);
    cr_ = commands_->run(instruction, selection_, [this, job](const std::string& name, bool is_cloud) {
      mode_.show_backend(name, is_cloud, job);
    });
    StageResult out;
    out.ok = cr_.ok;
    out.text = cr_.text;
    out.cleaned = cr_.text;
    out.mode = core::EntryMode::command_via(cr_.backend);
    // An empty answer is stored as no value, not as an empty string.
    out.cut_cleaned = cr_.text.empty() ? std::nullopt : std::optional<std::string>(cr_.text);
    out.cut_mode = core::EntryMode::kCommand;
    out.latency_ms = cr_.latency_ms;
    return out;
  }

  void log_failure() override {
    _log().warning("Command Mode: не выполнено (%s) — команда сохранена в историю", cr_.reason);
  }

  // Recognition, insert and total times come from done, the LLM time from the cr_ that run() kept.
  void after_insert(const Inserted& done) override {
    if (!ctx_.cfg.logging.latency) return;
    _log().info("Команда: ASR %.0f мс, LLM %.0f мс (%s%s), insert %.0f мс, total %.0f мс", done.asr_ms,
                cr_.latency_ms, cr_.backend, cr_.fell_back ? ", fallback" : "", done.insert.latency_ms, done.total_ms);
  }

 private:
  CommandMode& mode_;
  DictationPipeline& pipeline_;
  PipelineContext& ctx_;
  std::shared_ptr<core::CommandEngine> commands_;
  std::string selection_;
  core::CommandResult cr_;
};

}  // namespace

// The body reads deps_ because deps has been moved from. Without an active engine modifier_ keeps
// its initial value.
CommandMode::CommandMode(Deps deps) : deps_(std::move(deps)) {
  if (deps_.commands && deps_.commands->is_active()) modifier_ = deps_.cfg.command.modifier;
}

// The stage is a local object, so a selection or result cannot pass from one job to the next, and
// nothing may hold on to it once this call returns.
void CommandMode::process(const JobPtr& job, double stop_ts) {
  CommandStage stage(*this, deps_.pipeline, deps_.commands);
  deps_.pipeline.run(job, stop_ts, stage);
}

// The log line is written either way; with a job the display call goes through the pipeline's
// if_current, without one straight to the overlay.
void CommandMode::show_backend(const std::string& name, bool is_cloud, const JobPtr& job) {
  _log().info("Command Mode: выполняю через %s (%s)", name, is_cloud ? "ОБЛАКО" : "локально");
  if (job) {
    deps_.pipeline.if_current(job, [this, is_cloud] { deps_.overlay->command_backend(is_cloud); });
  } else {
    deps_.overlay->command_backend(is_cloud);
  }
}

}  // namespace orvel
