// The orchestrator's own overhead: a whole dictation from key-down/key-up to inserted text
// and history entry with components that take no time, the time the key handlers hold
// the keyboard-hook thread, the evaluation capture on the dictation worker (it starts the
// sending thread), and the usage ping's snapshot beside the dashboard's figures over the
// same 10,000 and 100,000 entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <functional>

#include "core/foundation/config.hpp"
#include "core/history/stats.hpp"
#include "main/orvel.hpp"
#include "main/threads.hpp"

namespace {

using namespace orvel;

// Builds Orvel from components that do almost nothing and drives it through its key handlers and
// services, so the time left is mainly its own. Bench does the wiring, and its optional tweak
// swaps settings or components before Orvel takes them. InlineRunner decides whether worker tasks
// count: they run inside the handler that spawns them, or wait in a queue for drain(). Benchmarks
// advance the clock by hand, so holds and pauses take no real time. The two history benchmarks
// fill NullHistory with generated entries first.
class NullRecorder : public core::Recorder {
 public:
  void start() override {}
  // Returns a copy of the buffer, so copying 16,000 samples is part of the measured key-up.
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
  core::InsertResult insert(std::string_view text, const std::optional<core::TargetWindow>& t,
                            core::AfterInsert) override {
    benchmark::DoNotOptimize(text.data());
    // Echoes the title of the captured target, or an empty one when no target was passed.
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
  // Stores nothing, so the history stays the same size however many iterations run.
  void append(core::HistoryEntry& e) override { benchmark::DoNotOptimize(e.id.data()); }
  std::optional<Json> get(std::string_view) const override { return std::nullopt; }
  bool update(std::string_view, const Json&) override { return false; }
  std::optional<std::string> last_text() const override { return std::nullopt; }
  std::optional<std::string> last_raw() const override { return std::nullopt; }
  // Returns by value: each call copies the whole vector, and that copy counts in the timings that
  // read it.
  std::vector<Json> all_entries() const override { return entries; }
  std::vector<Json> entries;
};

/// `n` inserted dictations over about a year, a few a day.
std::vector<Json> year_of_entries(std::size_t n) {
  std::vector<Json> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Spreads the indices evenly over days 0 to 364: with n = 10,000, entry 5,000 falls on day
    // 182. For n = 0 the loop body, and so the division, is never reached.
    const std::size_t day = (i * 365) / n;
    char ts[96];
    // Day 182 becomes month 1 + 5 = 6 and day 1 + 14 = 15, so entry 5,000 reads 2025-06-15T10:20.
    // Days stop at 28 to be valid in February too. The dates are not in rising order: day 27 gives
    // January 28 and day 28 gives January 1.
    std::snprintf(ts, sizeof ts, "2025-%02zu-%02zuT10:%02zu:00+03:00", 1 + day / 31 % 12, 1 + day % 28, i % 60);
    // Indices divisible by 17, starting with 0, are marked failed, which is 589 of 10,000.
    // Latencies cycle through 400 to 449 ms for asr and 900 to 1199 ms for the total.
    out.push_back(Json{{"id", std::to_string(i)},
                       {"ts", ts},
                       {"status", i % 17 ? "inserted" : "failed"},
                       {"mode", "baseline"},
                       {"raw_text", "проверь серп пожалуйста"},
                       {"cleaned_text", "Проверь SERP, пожалуйста."},
                       {"latency_ms", {{"asr", 400.0 + static_cast<double>(i % 50)}, {"total", 900.0 + static_cast<double>(i % 300)}}}});
  }
  return out;
}

class NullCleanup : public core::Cleanup {
 public:
  NullCleanup() : core::Cleanup(nullptr) {}
  bool is_active(std::optional<core::CleanupMode> = std::nullopt) const override { return false; }
  // Passes the text through unchanged, with text, raw and cleaned all equal to the input.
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
  // Answers with an empty result and never uses the null pointers handed to the base class.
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
    // With defer set, the handler pays only for queueing the task; otherwise the task has finished
    // by the time spawn returns.
    if (defer) queue.push_back(std::move(body));
    else body();
  }
  // Runs tasks in the order they were spawned. Each one leaves the queue before it runs, so a task
  // may spawn another, which the same loop then picks up.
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
  // Drops the callback, so no timeout ever fires during a benchmark, but returns a real handle
  // that the caller can cancel.
  std::shared_ptr<Timer> start(double, const std::string&, std::function<void()>) override {
    return std::make_shared<T>();
  }
};

struct Bench {
  explicit Bench(const std::function<void(core::Config&, Components&)>& tweak = nullptr) {
    Components c;
    c.recorder = std::make_shared<NullRecorder>();
    c.asr = std::make_shared<NullAsr>();
    c.inserter = std::make_shared<NullInserter>();
    c.feedback = std::make_shared<NullFeedback>();
    c.history = std::make_shared<NullHistory>();
    c.cleanup = std::make_shared<NullCleanup>();
    c.transforms = std::make_shared<core::Transforms>();
    c.commands = std::make_shared<NullCommands>();
    core::TransformSettings off;
    off.enabled = false;
    c.transform_engine = std::make_shared<core::TransformEngine>(nullptr, nullptr, off);
    c.overlay = std::make_shared<NullOverlay>();
    // The runner and the clock are members set up before this body runs. Bench keeps its own
    // pointers to them, so a benchmark can switch defer or move time after Orvel is built.
    c.tasks = runner;
    c.timers = std::make_shared<NoTimers>();
    c.clock = clock;
    auto cfg = core::Config::defaults();
    cfg.logging.latency = false;
    // Comes after all defaults and before the components are moved into Orvel, so whatever it
    // replaces wins.
    if (tweak) tweak(cfg, c);
    app = std::make_unique<Orvel>(cfg, "/tmp", "/tmp", std::move(c));
  }
  // The clock moves between the two handlers by hold_s, so press(1.0) is seen as a one-second
  // hold. The 10 seconds before it separate this press from the previous one.
  void press(double hold_s) {
    clock->advance(10.0);
    app->on_ptt_down();
    clock->advance(hold_s);
    app->on_ptt_up();
  }
  std::shared_ptr<InlineRunner> runner = std::make_shared<InlineRunner>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Declared last and therefore destroyed first, while the runner and clock are still there.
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
  // Keeps anything the handler spawns out of the measurement; this benchmark never drains the
  // queue.
  b.runner->defer = true;
  for (auto _ : state) {
    b.clock->advance(10.0);
    b.app->on_ptt_down();
    state.PauseTiming();
    // Ends the recording outside the timed part, so the next key-down starts a new one.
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
    // Completes the queued job untimed; otherwise jobs would pile up and the next key-down would
    // meet an unfinished dictation.
    b.runner->drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HookKeyUp);

// The evaluation capture as the dictation worker calls it: the id, the record's fields and
// the start of its "orvel-eval" thread (which posts to a closed loopback port).
void BM_EvalCapture(benchmark::State& state) {
  auto tasks = std::make_shared<ThreadRunner>();
  Bench b([&](core::Config& cfg, Components& c) {
    cfg.eval.enabled = true;
    cfg.eval.shadow = false;
    cfg.eval.machine = "bench";
    cfg.eval.report_url = "http://127.0.0.1:9/eval";
    // Replaces the inline runner with real threads, so the loop pays for starting the thread and
    // not for the post it makes.
    c.tasks = tasks;
  });
  const core::Audio audio(16000 * 5, 0.1f);
  core::CleanupResult cr;
  cr.cleaned = "Проверь SERP, пожалуйста.";
  cr.reason = "baseline";
  for (auto _ : state) b.app->services().eval_capture(audio, "проверь серп пожалуйста", cr, 412.5);
  // Waits for the sending threads while b is still alive, since b is destroyed before tasks when
  // the function returns.
  tasks->join_all();
}
BENCHMARK(BM_EvalCapture)->Unit(benchmark::kMicrosecond);

void BM_UsageSnapshot(benchmark::State& state) {
  auto history = std::make_shared<NullHistory>();
  // Filled before Bench is built and before the loop, so generating the entries is not timed.
  history->entries = year_of_entries(static_cast<std::size_t>(state.range(0)));
  Bench b([&](core::Config&, Components& c) {
    c.history = history;
    // Returns an empty description, which keeps real hardware detection out of the snapshot's
    // time.
    c.detect_hardware = [] { return core::HardwareInfo{}; };
  });
  for (auto _ : state) benchmark::DoNotOptimize(b.app->services().usage_snapshot());
}
BENCHMARK(BM_UsageSnapshot)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The dashboard's figures over the same entries, handed over the same way (a copy).
void BM_DashboardBeside(benchmark::State& state) {
  // No Orvel is needed here, because the dashboard works on the entries alone.
  NullHistory history;
  history.entries = year_of_entries(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::stats::dashboard(history.all_entries()));
}
BENCHMARK(BM_DashboardBeside)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
