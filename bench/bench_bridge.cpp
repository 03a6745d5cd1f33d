// bench_bridge.cpp: the dashboard's get:overview and the history feed over generated histories
// of 10,000 to 1,000,000 entries: cold (a new store, the file read whole), warm (nothing
// changed) and after an append (only the new line read); the warm overview beside the bare
// read of the same file (x_read = overview / read); and a trivial request of one page while
// another page's heaviest request runs, beside the same request alone (x_alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.hpp"
#include "base/thread.hpp"
#include "core/history/history.hpp"
#include "core/bridge/bridge_options.hpp"
#include "core/bridge/handlers/dashboard.hpp"
#include "core/bridge/handlers/history.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/history/stats.hpp"
#include "loopback_page.hpp"

namespace {

namespace fs = std::filesystem;
using core::HistoryEntry;
using core::Json;

const char* const kWords[] = {"привет", "сегодня", "встреча", "проект", "нужно",  "сделать", "отчёт",  "завтра",
                              "отправь", "письмо", "команде", "дизайн", "макет",   "ошибка",  "релиз",  "клиент",
                              "в",       "на",     "и",       "что",    "Python",  "deploy",  "review", "API"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
const char* const kStatuses[] = {"inserted", "inserted", "inserted", "inserted", "failed", "cancelled"};
const char* const kTitles[] = {"Telegram", "Блокнот", "Visual Studio Code", "Google Chrome", "Outlook", ""};

struct Generated {
  std::unique_ptr<core::TempDir> dir;
  fs::path file;
};

// A year of history ending today, so the streak, today's count and the heatmap have work.
Generated& history_of(long n) {
  static std::map<long, Generated> cache;
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  Generated g{std::make_unique<core::TempDir>("quillory-bench-bridge-"), {}};
  g.file = g.dir->path() / "history.jsonl";
  std::mt19937 rng(4242);
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
  const core::CivilDate today = core::CivilDate::today();
  std::string data;
  for (long i = 0; i < n; ++i) {
    HistoryEntry e;
    const std::size_t words = 5 + pick(35);
    for (std::size_t w = 0; w < words; ++w) {
      if (w) e.raw_text += ' ';
      e.raw_text += kWords[pick(kWordCount)];
    }
    if (pick(10) != 0) e.cleaned_text = "Итог: " + e.raw_text + ".";
    e.mode = core::EntryMode(pick(5) ? "baseline" : "raw");
    e.status = core::status_of(kStatuses[pick(6)]);
    e.target_window_title = kTitles[pick(6)];
    e.latency_ms = {200.0 + pick(800), pick(300) * 1.0, 20.0 + pick(80), 500.0 + pick(2000)};
    e.speech_ms = 1000.0 + pick(20000);
    const core::CivilDate day = today.plus_days(-(365 - i * 365 / n));
    char ts[64];
    std::snprintf(ts, sizeof ts, "%sT%02zu:%02zu:%02zu+03:00", day.iso().c_str(), 8 + pick(12), pick(60), pick(60));
    e.ts = ts;
    char id[16];
    std::snprintf(id, sizeof id, "%012lx", static_cast<unsigned long>(0x100000000000 + i));
    e.id = id;
    data += e.to_json_line();
    data += '\n';
  }
  core::write_file(g.file, data);
  return cache.emplace(n, std::move(g)).first->second;
}

double read_ms(const fs::path& file) {
  core::History h(file);
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(h.all_entries());
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

/// A bridge over its own store of `file`, as the engine has one.
struct Bridge {
  explicit Bridge(const fs::path& file) : history(std::make_shared<core::History>(file)) {
    opt.shared.config_dir = data.path();
    opt.dashboard.milestones_path = data / "milestones.json";
    opt.shared.glossary_terms = {"SERP", "NavBoost", "Kubernetes", "PostgreSQL"};
    bridge = std::make_unique<core::AppBridge>(server, history, std::make_shared<core::LiveConfig>(cfg), opt);
  }
  core::TempDir data{"quillory-bench-bridge-data-"};
  core::Config cfg = core::Config::defaults();
  core::IpcServer server{"127.0.0.1", 0, std::string("t")};
  core::AppBridgeOptions opt;
  std::shared_ptr<core::History> history;
  std::unique_ptr<core::AppBridge> bridge;
};

void BM_OverviewCold(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bridge>(g.file);
    state.ResumeTiming();
    benchmark::DoNotOptimize(b->bridge->dashboard().overview());
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OverviewCold)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OverviewAfterAppend(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  core::TempDir dir("quillory-bench-bridge-copy-");
  const fs::path file = dir / "history.jsonl";
  fs::copy_file(g.file, file);
  Bridge b(file);
  benchmark::DoNotOptimize(b.bridge->dashboard().overview());
  for (auto _ : state) {
    state.PauseTiming();
    HistoryEntry e;
    e.raw_text = "сегодня встреча в три часа, не забудь отчёт";
    e.cleaned_text = "Сегодня встреча в три часа, не забудь отчёт.";
    b.history->append(e);
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.bridge->dashboard().overview());
  }
}
BENCHMARK(BM_OverviewAfterAppend)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_HistoryFeed(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  Bridge b(g.file);
  for (auto _ : state) benchmark::DoNotOptimize(b.bridge->history().history_list("", 100));
}
BENCHMARK(BM_HistoryFeed)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Overview(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  Bridge b(g.file);
  core::AppBridge& bridge = *b.bridge;
  double total_ms = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bridge.dashboard().overview());
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours = total_ms / static_cast<double>(state.iterations());
  state.counters["overview_ms"] = ours;
  if (state.range(0) > 100000) return;  // the whole map read of a million entries takes gigabytes
  const double read = read_ms(g.file);
  state.counters["read_ms"] = read;
  state.counters["x_read"] = ours / read;
}
BENCHMARK(BM_Overview)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q / 100.0 * static_cast<double>(v.size() - 1) + 0.5))];
}

// Two pages on one served bridge: one sends the heaviest request, a history search that
// matches nothing (the whole file read) or the first overview of a new store (arg 1), while
// the other sends get:theme over and over. Counters: the trivial request's round trip alone
// and while the heavy one runs (median, 99th percentile, slowest of the eight tries), the ratio
// of the medians, and the heavy request's time. The peer (arg 2): no heavy request, but as
// many busy threads as the overview's walk keeps (nothing of the engine in them) for about as
// long; its slowest round trip is what the processors' scheduling alone costs the page.
void BM_TrivialBesideHeavy(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  const bool overview = state.range(1) == 1, busy_peer = state.range(1) == 2;
  std::vector<double> alone_ms, during_ms, heavy_ms;
  int id = 0;
  for (auto _ : state) {
    Bridge b(g.file);
    if (!b.server.start()) {
      state.SkipWithError("the server did not start");
      return;
    }
    bench::Page heavy(b.server.bound_port(), "t", "/main");
    bench::Page light(b.server.bound_port(), "t", "/settings");
    heavy.skip_greeting();
    light.skip_greeting();
    auto round_trip_ms = [](bench::Page& page, const std::string& request, int request_id) {
      const auto t0 = std::chrono::steady_clock::now();
      page.write(request);
      const std::string tail = "\"id\": " + std::to_string(request_id) + ",";
      page.read_until([&](const std::string& m) { return m.find(tail) != std::string::npos; });
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    auto theme = [&] {
      ++id;
      return round_trip_ms(light, R"({"type": "get", "name": "theme", "id": )" + std::to_string(id) + "}", id);
    };
    for (int i = 0; i < 300; ++i) alone_ms.push_back(theme());
    const int heavy_id = ++id;
    const std::string request = overview ? R"({"type": "get", "name": "overview", "id": )" + std::to_string(heavy_id) + "}"
                                         : R"({"type": "get", "name": "history", "query": "нет-такого-слова", "id": )" +
                                               std::to_string(heavy_id) + "}";
    std::atomic<bool> done{false};
    double heavy_took = 0.0;
    std::thread heavy_page([&] {
      if (!busy_peer) {
        heavy_took = round_trip_ms(heavy, request, heavy_id);
        done = true;
        return;
      }
      const auto t0 = std::chrono::steady_clock::now();
      const auto until = t0 + std::chrono::milliseconds(400);
      std::vector<std::thread> busy;
      for (unsigned k = 0; k < std::min(8u, core::cores_for_parts()); ++k)
        busy.emplace_back([until] {
          while (std::chrono::steady_clock::now() < until) benchmark::ClobberMemory();
        });
      for (auto& t : busy) t.join();
      heavy_took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      done = true;
    });
    while (!done) during_ms.push_back(theme());
    heavy_page.join();
    heavy_ms.push_back(heavy_took);
    heavy.close();
    light.close();
  }
  const double alone = percentile(alone_ms, 50), during = percentile(during_ms, 50);
  state.counters["heavy_ms"] = percentile(heavy_ms, 50);
  state.counters["theme_alone_p50_ms"] = alone;
  state.counters["theme_during_p50_ms"] = during;
  state.counters["theme_during_p99_ms"] = percentile(during_ms, 99);
  state.counters["theme_during_max_ms"] = percentile(during_ms, 100);
  state.counters["theme_during_n"] = static_cast<double>(during_ms.size());
  state.counters["x_alone"] = alone > 0 ? during / alone : 0.0;
}
BENCHMARK(BM_TrivialBesideHeavy)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
