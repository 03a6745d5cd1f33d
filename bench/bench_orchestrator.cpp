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

class NullRecorder : public Recorder {
 public:
  void start() override {}
  std::optional<Audio> stop() override { return audio; }
  void cancel() override {}
  int samplerate() const override { return 16000; }
  void set_device(const std::string&) override {}
  std::optional<std::string> current_device() const override { return std::nullopt; }
  Audio audio = Audio(16000, 0.1f);
};

class NullAsr : public Asr {
 public:
  TranscribeResult transcribe(const Audio&, const std::optional<std::string>&) override { return {"привет мир", 0.0}; }
};

class NullInserter : public Inserter {
 public:
  TargetWindow capture_target() override { return {1, "Отчёт — Word", 2}; }
  std::string capture_selection() override { return {}; }
  InsertResult insert(const std::string& text, const std::optional<TargetWindow>& t, bool) override {
    benchmark::DoNotOptimize(text.data());
    return {true, "", 0.0, t ? t->title : ""};
  }
};

class NullFeedback : public Feedback {
 public:
  void start() override {}
  void stop() override {}
  void done() override {}
  void error() override {}
};

class NullHistory : public History {
 public:
  void append(HistoryEntry e) override { benchmark::DoNotOptimize(e.id.data()); }
  std::optional<Json> get(const std::string&) override { return std::nullopt; }
  bool update(const std::string&, const Json&) override { return false; }
  std::optional<std::string> last_text() override { return std::nullopt; }
  std::optional<std::string> last_raw() override { return std::nullopt; }
  std::string path() const override { return {}; }
  std::vector<Json> all_entries() override { return {}; }
};

class NullCleanup : public Cleanup {
 public:
  bool is_active() override { return false; }
  CleanupResult process(const std::string& raw) override {
    CleanupResult r;
    r.text = raw;
    r.raw = raw;
    r.cleaned = raw;
    r.reason = "baseline";
    return r;
  }
  void set_mode(const std::string&) override {}
};

class NullCommands : public CommandEngine {
 public:
  bool is_active() override { return false; }
  CommandResult run(const std::string&, const std::string&, OnBackend) override { return {}; }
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
