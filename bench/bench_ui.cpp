// The legacy windows' costs that matter: set_status on the calling thread while the toolkit
// thread is busy (it runs on the hook thread and inside the state machine's lock, so it must
// never wait), and the history tab's open and search against the history store's own tail and
// search over 100,000 entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/fsutil.hpp"
#include "core/history/history.hpp"
#include "ui/fake/fake_toolkit.hpp"
#include "ui/overlay.hpp"
#include "ui/settings_window.hpp"

namespace {

// Times each set_status call by itself and reports percentiles, since a mean would hide a rare
// call that waited behind the drawing.
void BM_SetStatusWhileTheToolkitIsBusy(benchmark::State& state) {
  ui::fake::FakeDesktop desk;
  ui::Overlay overlay(true, "br", desk.loader());
  overlay.start();
  std::atomic<bool> busy{true};
  // The toolkit thread drains the queue every tick and spends its time drawing.
  std::thread toolkit([&] {
    while (busy) {
      // Each turn queues a 5 ms spin before advancing a tick, so the calls timed below compete
      // with a loop that has work.
      desk.on_loop([] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
      });
      desk.advance(ui::kTickMs);
    }
  });
  std::vector<double> ns;
  // 1,048,576 slots cover the 200,000 iterations, so the vector never reallocates during the loop.
  ns.reserve(1 << 20);
  const char* statuses[] = {"recording", "processing", "done"};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    overlay.set_status(statuses[i++ % 3]);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  // The busy thread is joined before this one calls advance, so the two never drive the desk at
  // once.
  busy = false;
  toolkit.join();
  std::sort(ns.begin(), ns.end());
  // With 200,000 sorted samples these are indexes 100,000 and 198,000; dividing by 1000 turns
  // nanoseconds into microseconds.
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
  // stop() gets a thread of its own so that this one can keep ticking the desk until the loop has
  // ended.
  auto stopped = std::thread([&] { overlay.stop(); });
  while (desk.loop_running()) desk.advance(ui::kTickMs);
  stopped.join();
}
BENCHMARK(BM_SetStatusWhileTheToolkitIsBusy)->Iterations(200000);

// `file` is initialised from `dir`, so `dir` must stay declared first; the folder lives as long as
// the object.
struct BigHistory {
  core::TempDir dir;
  std::filesystem::path file = dir / "history.jsonl";
  BigHistory() {
    std::string lines;
    for (int i = 0; i < 100000; ++i) {
      lines += R"({"ts": "2026-12-26T10:00:00", "status": "inserted", "target_window_title": "Блокнот", "raw_text": "запись номер )" +
               std::to_string(i) + R"(", "cleaned_text": "Запись номер )" + std::to_string(i) + R"(."})" + "\n";
    }
    core::write_file(file, lines);
  }
};

// Built on the first call and shared by the history benchmarks, which call it before their timed
// loops.
BigHistory& big() {
  static BigHistory h;
  return h;
}

// The callbacks hold `history` by reference, so it must outlive the form that receives them.
ui::SettingsServices services(core::History& history) {
  ui::SettingsServices s;
  s.autostart_enabled = [] { return false; };
  s.history_tail = [&history](long long n) { return history.tail(n); };
  s.history_search = [&history](const std::string& q) { return history.search(q, 50); };
  return s;
}

void BM_HistoryTail(benchmark::State& state) {
  core::History history(big().file);
  for (auto _ : state) benchmark::DoNotOptimize(history.tail(20));
}
BENCHMARK(BM_HistoryTail)->Unit(benchmark::kMillisecond);

void BM_HistoryTabOpens(benchmark::State& state) {
  core::History history(big().file);
  ui::SettingsForm form(core::Config::defaults(), services(history));
  for (auto _ : state) {
    form.show_recent();
    benchmark::DoNotOptimize(form.history);
  }
}
BENCHMARK(BM_HistoryTabOpens)->Unit(benchmark::kMillisecond);

void BM_HistorySearch(benchmark::State& state) {
  core::History history(big().file);
  // As a substring the query occurs in entries 9999 and 99990 to 99999, 11 in all, below the limit
  // of 50.
  for (auto _ : state) benchmark::DoNotOptimize(history.search("номер 9999", 50));
}
BENCHMARK(BM_HistorySearch)->Unit(benchmark::kMillisecond);

void BM_HistoryTabSearches(benchmark::State& state) {
  core::History history(big().file);
  ui::SettingsForm form(core::Config::defaults(), services(history));
  // The same query as in BM_HistorySearch, but with blanks around it.
  form.search = "  номер 9999 ";
  for (auto _ : state) {
    form.on_search();
    benchmark::DoNotOptimize(form.history);
  }
}
BENCHMARK(BM_HistoryTabSearches)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
