// The orchestrator's own overhead: a whole dictation from key-down/key-up to inserted text
// and history entry with components that take no time, and the time the key handlers hold
// the keyboard-hook thread.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>

#include "core/foundation/config.hpp"
#include "main/orvel.hpp"

namespace {

using namespace orvel;

class NullRecorder : public core::Recorder {
 public:
  void start() override {}
  std::optional<core::Audio> stop() override { return audio; }
  void cancel() override {}
  core::Audio audio = core::Audio(16000, 0.1f);
};

class NullAsr : public core::ASR {
 public:
  NullAsr() : core::ASR(core::AsrCfg{}, core::make_default_backend, core::AsrHost{}) {}
  core::TranscribeResult transcribe(core::AudioView, std::optional<std::string>) override {
    core::TranscribeResult r;
    r.text = "привет мир";
    return r;
  }
};

class NullInserter : public core::Inserter {
 public:
  NullInserter() : core::Inserter(core::InsertCfg{}, platform::Services{}) {}
  core::TargetWindow capture_target() override { return {1, "Отчёт — Word", 2}; }
  std::string capture_selection() override { return {}; }
  core::InsertResult insert(std::string_view text, const std::optional<core::TargetWindow>& t, bool) override {
    benchmark::DoNotOptimize(text.data());
    return {true, "", 0.0, t ? t->title : ""};
  }
};

class NullFeedback : public core::Cues {
 public:
  NullFeedback() : core::Cues(false) {}
  void start() override {}
  void stop() override {}
  void done() override {}
  void error() override {}
};

class NullHistory : public core::History {
 public:
  NullHistory() : core::History(std::filesystem::temp_directory_path() / "quillory-bench-history.jsonl") {}
  void append(core::HistoryEntry& e) override { benchmark::DoNotOptimize(e.id.data()); }
  std::optional<Json> get(std::string_view) const override { return std::nullopt; }
  bool update(std::string_view, const Json&) override { return false; }
  std::optional<std::string> last_text() const override { return std::nullopt; }
  std::optional<std::string> last_raw() const override { return std::nullopt; }
  std::vector<Json> all_entries() const override { return {}; }
};

class NullCleanup : public core::Cleanup {
 public:
  NullCleanup() : core::Cleanup(nullptr) {}
  bool is_active(std::optional<core::CleanupMode> = std::nullopt) const override { return false; }
  core::CleanupResult process(std::string_view raw, std::optional<core::CleanupMode> = std::nullopt) override {
    core::CleanupResult r;
    r.text = raw;
    r.raw = raw;
    r.cleaned = std::string(raw);
    r.reason = "baseline";
    return r;
  }
};

class NullCommands : public core::CommandEngine {
 public:
  NullCommands() : core::CommandEngine(nullptr, nullptr) {}
  bool is_active() const override { return false; }
  core::CommandResult run(std::optional<std::string_view>, std::string_view, const core::OnBackend&) override {
    return {};
  }
};

class NullOverlay : public core::StatusOverlay {
 public:
  void on_state(core::State, core::State, const core::JobPtr&) override {}
  void recording() override {}
  void command_recording() override {}
  void command_backend(bool) override {}
  void processing() override {}
  void done() override {}
  void error(const std::string&) override {}
  void hide() override {}
};

/// Runs each task right away on the calling thread, or keeps it for later.
class InlineRunner : public TaskRunner {
 public:
  void spawn(const std::string&, std::function<void()> body) override {
    if (defer) queue.push_back(std::move(body));
    else body();
  }
  void drain() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  bool defer = false;
  std::deque<std::function<void()>> queue;
};

class NoTimers : public TimerFactory {
 public:
  struct T : Timer {
    void cancel() override {}
  };
  std::shared_ptr<Timer> start(double, const std::string&, std::function<void()>) override {
    return std::make_shared<T>();
  }
};

struct Bench {
  Bench() {
    Components c;
    c.recorder = std::make_shared<NullRecorder>();
    c.asr = std::make_shared<NullAsr>();
    c.inserter = std::make_shared<NullInserter>();
    c.feedback = std::make_shared<NullFeedback>();
    c.history = std::make_shared<NullHistory>();
    c.cleanup = std::make_shared<NullCleanup>();
    c.transforms = std::make_shared<core::Transforms>("", false);
    c.commands = std::make_shared<NullCommands>();
    c.transform_engine = std::make_shared<core::TransformEngine>(false);
    c.overlay = std::make_shared<NullOverlay>();
    c.tasks = runner;
    c.timers = std::make_shared<NoTimers>();
    c.clock = clock;
    auto cfg = core::Config::defaults();
    cfg.logging.latency = false;
    app = std::make_unique<Orvel>(cfg, "/tmp", "/tmp", std::move(c));
  }
  void press(double hold_s) {
    clock->advance(10.0);
    app->on_ptt_down();
    clock->advance(hold_s);
    app->on_ptt_up();
  }
  std::shared_ptr<InlineRunner> runner = std::make_shared<InlineRunner>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::unique_ptr<Orvel> app;
};

// Key-down, key-up, worker (recognition, cleanup, insertion, history) with free components.
void BM_DictationOverhead(benchmark::State& state) {
  Bench b;
  for (auto _ : state) b.press(1.0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictationOverhead);

// Time the key-down handler holds the hook thread (it starts the recording).
void BM_HookKeyDown(benchmark::State& state) {
  Bench b;
  b.runner->defer = true;
  for (auto _ : state) {
    b.clock->advance(10.0);
    b.app->on_ptt_down();
    state.PauseTiming();
    b.app->on_cancel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HookKeyDown);

// Time the key-up handler holds the hook thread (it hands the job to a worker).
void BM_HookKeyUp(benchmark::State& state) {
  Bench b;
  b.runner->defer = true;
  for (auto _ : state) {
    state.PauseTiming();
    b.clock->advance(10.0);
    b.app->on_ptt_down();
    b.clock->advance(1.0);
    state.ResumeTiming();
    b.app->on_ptt_up();
    state.PauseTiming();
    b.runner->drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HookKeyUp);

}  // namespace

BENCHMARK_MAIN();
