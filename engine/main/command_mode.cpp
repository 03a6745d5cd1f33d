// command_mode.cpp: Command Mode. The modifier held with push-to-talk records a spoken
// instruction; on release the pipeline recognises it and this stage has the language model
// rewrite the selected text (or write new text) with it; the answer replaces the selection.
#include "base/log.hpp"
#include "base/text.hpp"
#include "main/orvel.hpp"

namespace orvel {

using core::JobPtr;
using core::State;

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

/// The instruction over the selection, through the Command Mode engine.
class CommandStage final : public PipelineStage {
 public:
  explicit CommandStage(Orvel& app) : app_(app) {}

  const Traits& traits() const override {
    static const Traits kTraits{
        .raw_mode = "command",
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

  void before_recognition(const JobPtr& job) override {
    {
      std::lock_guard clip(app_.clipboard_lock());
      selection_ = app_.components().inserter->capture_selection();
    }
    job->selection = selection_;
    if (!selection_.empty()) _log().info("Command Mode: выделение %d симв.", _chars(selection_));
  }

  StageResult run(const JobPtr& job, const std::string& instruction) override {
    app_.pipeline().safe_to(State::CLEANING, job);
    cr_ = app_.components().commands->run(instruction, selection_, [this, job](const std::string& name, bool is_cloud) {
      app_.show_command_backend(name, is_cloud, job);
    });
    StageResult out;
    out.ok = cr_.ok;
    out.text = cr_.text;
    out.cleaned = cr_.text;
    out.mode = "command:" + cr_.backend;
    out.cut_cleaned = cr_.text.empty() ? std::nullopt : std::optional<std::string>(cr_.text);
    out.cut_mode = "command";
    out.latency_ms = cr_.latency_ms;
    return out;
  }

  void log_failure() override {
    _log().warning("Command Mode: не выполнено (%s) — команда сохранена в историю", cr_.reason);
  }

  void after_insert(const Inserted& done) override {
    if (!app_.cfg().logging.latency) return;
    _log().info("Команда: ASR %.0f мс, LLM %.0f мс (%s%s), insert %.0f мс, total %.0f мс", done.asr_ms,
                cr_.latency_ms, cr_.backend, cr_.fell_back ? ", fallback" : "", done.insert.latency_ms, done.total_ms);
  }

 private:
  Orvel& app_;
  std::string selection_;
  core::CommandResult cr_;
};

}  // namespace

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
  std::optional<core::Refusal> refused;
  const JobPtr job = sm_.try_begin_job(&refused);
  if (!job) {
    _log().warning("cmd_down: %s", refused->message());
    return;
  }
  job->is_command = true;
  if (!begin_recording(job)) return;
  _log().info("Command Mode: диктуйте команду над выделением…");
  c_.feedback->start();
  c_.overlay->command_recording();
}

void Orvel::on_cmd_up() { stop_recording(true, "orvel-command", &Orvel::process_command); }

void Orvel::process_command(const JobPtr& job, double stop_ts) {
  CommandStage stage(*this);
  pipeline_.run(job, stop_ts, stage);
}

void Orvel::show_command_backend(const std::string& name, bool is_cloud, const JobPtr& job) {
  _log().info("Command Mode: выполняю через %s (%s)", name, is_cloud ? "ОБЛАКО" : "локально");
  if (job) {
    pipeline_.if_current(job, [this, is_cloud] { c_.overlay->command_backend(is_cloud); });
  } else {
    c_.overlay->command_backend(is_cloud);
  }
}

}  // namespace orvel
