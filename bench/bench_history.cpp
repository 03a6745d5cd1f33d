// bench_history.cpp: the history store and the statistics on generated histories of 10,000
// and 100,000 entries. Search is printed beside `grep -F` over the same file (counters
// grep_ms and x_grep = our time / grep's time); append must not grow with the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/history/history.hpp"
#include "core/history/stats.hpp"
#include "paired.hpp"

namespace {

namespace fs = std::filesystem;
using core::History;
using core::HistoryEntry;
using core::Json;

const char* const kWords[] = {
    "привет", "сегодня", "встреча", "проект", "нужно", "сделать", "отчёт", "завтра", "пожалуйста", "отправь",
    "письмо", "команде", "дизайн", "макет", "страница", "ошибка", "исправить", "релиз", "клиент", "договор",
    "созвон", "в", "на", "и", "что", "это", "так", "как", "мы", "они", "Python", "deploy", "review", "API",
    "задача", "срок", "бюджет", "презентация", "слайд", "таблица", "данные", "анализ", "продажи", "маркетинг"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
// A repeated entry raises its share of the draw: "baseline" fills two of the seven places, so it
// comes up about twice as often as any other mode. history_of draws from this list, kStatuses and
// kTitles with the literal counts 7, 6 and 6, so a longer or shorter list needs its pick() changed
// too.
const char* const kModes[] = {"baseline", "baseline", "normal", "minimal", "raw", "snippet", "command:ollama"};
const char* const kStatuses[] = {"inserted", "inserted", "inserted", "inserted", "failed", "cancelled"};
const char* const kTitles[] = {"Telegram", "Блокнот", "Visual Studio Code", "Google Chrome", "Outlook", ""};

// A rare word for search: about one entry in a thousand has it.
constexpr const char* kRare = "Квазар";

// Owns the temporary directory that holds the file, so the path is good for as long as this object
// lives. The unique_ptr lets the struct move into the cache without the TempDir itself moving.
struct Generated {
  std::unique_ptr<core::TempDir> dir;
  fs::path file;
  std::vector<std::string> ids;  // ids in file order (derived for lines without one)
};

// Builds the history of n entries on the first call and hands out the cached one afterwards, so
// several benchmarks share a single file. The reference stays valid as the cache grows, because
// std::map does not move its elements. Callers must leave the file unchanged: BM_Append and
// BM_Delete work on copies. The fixed seed repeats the same data from run to run of one build.
Generated& history_of(long n) {
  static std::map<long, Generated> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Generated g;
  g.dir = std::make_unique<core::TempDir>("quillory-bench-history-");
  g.file = g.dir->path() / "history.jsonl";
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
  std::string data;
  for (long i = 0; i < n; ++i) {
    HistoryEntry e;
    const std::size_t words = 5 + pick(35);
    for (std::size_t w = 0; w < words; ++w) {
      if (w) e.raw_text += ' ';
      e.raw_text += kWords[pick(kWordCount)];
    }
    // Added before cleaned_text is built from raw_text, so an entry with a cleaned text carries
    // the rare word in both fields.
    if (pick(1000) == 0) e.raw_text += std::string(" ") + kRare;
    e.mode = core::EntryMode(kModes[pick(7)]);
    // Raw entries have no cleaned text, and about one in ten of the others goes without it too, so
    // both shapes occur in the file.
    if (e.mode.text() != "raw" && pick(10) != 0) e.cleaned_text = "Итог: " + e.raw_text + ".";
    e.status = core::status_of(kStatuses[pick(6)]);
    e.target_window_title = kTitles[pick(6)];
    // The fourth figure is drawn independently and is not the sum of the first three.
    e.latency_ms = {200.0 + pick(800), pick(300) * 1.0, 20.0 + pick(80), 500.0 + pick(2000)};
    e.speech_ms = 1000.0 + pick(20000);
    // Multiplied before dividing, since i / n alone would be 0 for every entry. With n = 10000, i
    // = 5000 gives day 182 and the last entry gives day 364.
    const long day = i * 365 / n;  // a year of history
    char ts[64];
    // The day of the month stays within 1 to 28, which exists in every month: day 182 becomes
    // 2025-06-15. Within a month the date can step back (day 27 is 28 January, day 28 is 1
    // January), so the order of lines is not strictly the order of dates.
    std::snprintf(ts, sizeof ts, "2025-%02ld-%02ldT%02zu:%02zu:%02zu+03:00", 1 + day / 31 % 12, 1 + day % 28,
                  8 + pick(12), pick(60), pick(60));
    e.ts = ts;
    char id[16];
    // The base already has 12 hex digits, so each id is 12 characters long and unique: i = 255
    // gives 1000000000ff.
    std::snprintf(id, sizeof id, "%012lx", static_cast<unsigned long>(0x100000000000 + i));
    e.id = id;
    Json j = e.to_json();
    if (i % 20 == 0) j.erase("id");  // older lines without an id
    data += core::dumps(j);
    data += '\n';
    // Asked after the erase above, so for a line without an id this records the one the store
    // derives from that very JSON. BM_GetDerivedId looks such an entry up.
    g.ids.push_back(History::entry_id(j));
  }
  core::write_file(g.file, data);
  return cache.emplace(n, std::move(g)).first->second;
}

double wall_ms(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/// The best of five runs of grep over the file, process start included (about 1 ms).
double grep_ms(const std::string& args, const fs::path& file) {
  // The shell parses this line: args must arrive with its pattern already quoted, and the path
  // must not contain a single quote.
  const std::string cmd = "grep " + args + " -- '" + file.string() + "' >/dev/null";
  double best = 1e300;
  // The exit status is dropped on purpose: grep returns 1 when nothing matches, which is the
  // expected outcome in BM_SearchMiss.
  for (int i = 0; i < 5; ++i) best = std::min(best, wall_ms([&] { (void)std::system(cmd.c_str()); }));
  return best;
}

// Call it after the timed loop, when state.iterations() is final and the grep runs no longer count
// towards the benchmark's time. It sets our mean per iteration against grep's best run: 300 ms
// over 100 iterations is 3 ms, and beside a grep of 2 ms x_grep is 1.5.
void report_vs_grep(benchmark::State& state, double ours_total_ms, const std::string& grep_args, const fs::path& file) {
  const double ours = ours_total_ms / static_cast<double>(state.iterations());
  const double g = grep_ms(grep_args, file);
  state.counters["grep_ms"] = g;
  state.counters["ours_ms"] = ours;
  state.counters["x_grep"] = ours / g;
}

void BM_Append(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  core::TempDir dir;
  const fs::path file = dir / "history.jsonl";
  // Appends go to a private copy, which gains a line per iteration; the shared file keeps its n
  // lines for the other benchmarks.
  fs::copy_file(g.file, file);
  History h(file);
  for (auto _ : state) {
    HistoryEntry e;
    e.raw_text = "сегодня встреча в три часа, не забудь отчёт";
    e.cleaned_text = "Сегодня встреча в три часа, не забудь отчёт.";
    e.ts = "2025-12-31T23:59:59+03:00";
    h.append(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Arg(10000)->Arg(100000);

void BM_Tail(benchmark::State& state) {
  History h(history_of(state.range(0)).file);
  for (auto _ : state) benchmark::DoNotOptimize(h.tail(10));
}
BENCHMARK(BM_Tail)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AllEntries(benchmark::State& state) {
  History h(history_of(state.range(0)).file);
  for (auto _ : state) benchmark::DoNotOptimize(h.all_entries());
}
BENCHMARK(BM_AllEntries)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A rare word (a few dozen matches, the whole file scanned) against grep -F of its
// capitalised form and grep -F -i.
void BM_SearchRare(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  History h(g.file);
  double total = 0;
  for (auto _ : state) total += wall_ms([&] { benchmark::DoNotOptimize(h.search("квазар")); });
  // The generated text holds just the capitalised form, and plain -F respects case, so grep gets
  // kRare while our query is lowercase.
  report_vs_grep(state, total, std::string("-F '") + kRare + "'", g.file);
}
BENCHMARK(BM_SearchRare)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SearchRareVsGrepIgnoreCase(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  History h(g.file);
  double total = 0;
  for (auto _ : state) total += wall_ms([&] { benchmark::DoNotOptimize(h.search("квазар")); });
  // grep folds case by the locale of the environment, so the Cyrillic pattern needs a UTF-8 locale
  // to match the capitalised word.
  report_vs_grep(state, total, "-F -i 'квазар'", g.file);
}
BENCHMARK(BM_SearchRareVsGrepIgnoreCase)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// No match at all: the worst case, every line looked at.
void BM_SearchMiss(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  History h(g.file);
  double total = 0;
  for (auto _ : state) total += wall_ms([&] { benchmark::DoNotOptimize(h.search("несуществующее")); });
  report_vs_grep(state, total, "-F 'несуществующее'", g.file);
}
BENCHMARK(BM_SearchMiss)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A common word: stops at the limit of 50 among the newest lines.
void BM_SearchCommon(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  History h(g.file);
  double total = 0;
  // One of 44 words, in entries of 5 to 39 words: roughly four entries in ten contain it, so 50
  // matches lie within about the last 130 lines whatever the file's size.
  for (auto _ : state) total += wall_ms([&] { benchmark::DoNotOptimize(h.search("проект")); });
  report_vs_grep(state, total, "-F 'проект'", g.file);
}
BENCHMARK(BM_SearchCommon)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GetStoredId(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  History h(g.file);
  // Index 5001 of 10000, or 50001 of 100000: one past a multiple of 20, so this line kept its id.
  const std::string id = g.ids[g.ids.size() / 2 + 1];
  for (auto _ : state) benchmark::DoNotOptimize(h.get(id));
}
BENCHMARK(BM_GetStoredId)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GetDerivedId(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  History h(g.file);
  // The integer division rounds down to a multiple of 20, exactly the lines whose id the generator
  // erased.
  const std::string id = g.ids[g.ids.size() / 2 / 20 * 20];  // a line without an id
  for (auto _ : state) benchmark::DoNotOptimize(h.get(id));
}
BENCHMARK(BM_GetDerivedId)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Delete(benchmark::State& state) {
  const Generated& g = history_of(state.range(0));
  core::TempDir dir;
  const fs::path file = dir / "history.jsonl";
  History h(file);
  const std::string id = g.ids[g.ids.size() / 2 + 1];
  for (auto _ : state) {
    state.PauseTiming();
    // Each deletion needs a file that still has the entry, so a fresh copy is laid down with the
    // timer paused. From the second iteration the target exists, and copy_file would throw without
    // overwrite_existing.
    fs::copy_file(g.file, file, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    benchmark::DoNotOptimize(h.delete_entry(id));
  }
}
BENCHMARK(BM_Delete)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Summarize(benchmark::State& state) {
  // The entries are read once before the loop, so the statistics are timed without the file
  // access.
  const auto entries = History(history_of(state.range(0)).file).all_entries();
  // Fixed rather than taken from the clock, and later than every generated date (the last is 28
  // December), so the result does not depend on the day of the run.
  const core::CivilDate today{2025, 12, 31};
  for (auto _ : state) benchmark::DoNotOptimize(core::stats::summarize(entries, today));
}
BENCHMARK(BM_Summarize)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Everything the dashboard computes from one read: summary, panel and speed.
void BM_FullStatistics(benchmark::State& state) {
  const auto entries = History(history_of(state.range(0)).file).all_entries();
  const core::CivilDate today{2025, 12, 31};
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::stats::summarize(entries, today));
    benchmark::DoNotOptimize(core::stats::insights(entries, 13, today));
    benchmark::DoNotOptimize(core::stats::speed_summary(entries, 40));
  }
}
BENCHMARK(BM_FullStatistics)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SpeedSummary(benchmark::State& state) {
  const auto entries = History(history_of(state.range(0)).file).all_entries();
  for (auto _ : state) benchmark::DoNotOptimize(core::stats::speed_summary(entries, 40));
}
BENCHMARK(BM_SpeedSummary)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same three figures from one walk.
void BM_Dashboard(benchmark::State& state) {
  const auto entries = History(history_of(state.range(0)).file).all_entries();
  const core::CivilDate today{2025, 12, 31};
  // Passes the same 40 and 13 that BM_FullStatistics gives to speed_summary and insights, so the
  // two times can be compared.
  for (auto _ : state) benchmark::DoNotOptimize(core::stats::dashboard(entries, 40, 13, today));
}
BENCHMARK(BM_Dashboard)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// With BM_Summarize and BM_SpeedSummary, splits the time of BM_FullStatistics into its three
// parts.
void BM_Insights(benchmark::State& state) {
  const auto entries = History(history_of(state.range(0)).file).all_entries();
  const core::CivilDate today{2025, 12, 31};
  for (auto _ : state) benchmark::DoNotOptimize(core::stats::insights(entries, 13, today));
}
BENCHMARK(BM_Insights)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// The page's newest 200 entries when one damaged line of 16 or 64 MiB lies among them, beside
// reading the same file whole into memory (x_read = our time / the read's, pairs in turn): the
// time per MiB stays flat from 16 to 64 MiB when the walk is linear in the line.
void BM_TailPastALongLine(benchmark::State& state) {
  core::TempDir dir("quillory-bench-history-");
  const fs::path file = dir / "history.jsonl";
  std::string data;
  // The 150 older and 100 newer short lines make tail(200) cross the long one: the newer lines
  // fill half of the request and the rest has to come from before it.
  for (int i = 0; i < 150; ++i) data += "{\"raw_text\": \"старая " + std::to_string(i) + "\"}\n";
  data += "{\"raw_text\": \"" + std::string(static_cast<std::size_t>(state.range(0)) << 20, 'x') + "\"}\n";
  for (int i = 0; i < 100; ++i) data += "{\"raw_text\": \"новая " + std::to_string(i) + "\"}\n";
  core::write_file(file, data);
  History h(file);
  std::size_t got = 0;
  bench::run_paired(
      state, [&] { return wall_ms([&] { got = h.tail(200).size(); }); },
      [&] { return wall_ms([&] { benchmark::DoNotOptimize(core::read_file(file).size()); }); }, "ours_ms", "read_ms",
      "x_read");
  state.counters["entries"] = static_cast<double>(got);
  // Reads back the counter under the name passed to run_paired, so it must follow that call and
  // keep the same spelling.
  state.counters["ms_per_MiB"] = state.counters["ours_ms"] / static_cast<double>(state.range(0));
}
BENCHMARK(BM_TailPastALongLine)->Arg(16)->Arg(64)->ArgName("MiB")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
