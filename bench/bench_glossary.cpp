// bench_glossary.cpp: correction of 50- and 500-word texts against 17, 1,000 and 10,000
// terms (p50 and p99 come from the repetitions' distribution: run with
// --benchmark_repetitions=N), a 10,000-word transcript in 1,500 segments with the hit counter
// saving or kept in memory, an import of 10,000 lines, and suggestions from 200- and
// 2,000-word edits (bench/compare_glossary.py times CPython's difflib on the same words).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/glossary/glossary.hpp"
#include "paired.hpp"

namespace {

struct Lcg {
  std::uint64_t x;
  std::size_t next(std::size_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((x >> 33) % n);
  }
};

const std::vector<std::string> kLetters{"а", "б", "в", "г", "д", "е", "к", "л", "м", "н", "о", "п", "р", "с", "т"};

std::string word(Lcg& rng) {
  std::string w;
  for (std::size_t n = 3 + rng.next(7); n > 0; --n) w += kLetters[rng.next(kLetters.size())];
  return w;
}

core::GlossaryMapping terms(std::size_t n) {
  if (n <= 17) return core::DEFAULT_GLOSSARY;
  Lcg rng{11};
  core::GlossaryMapping out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string v = word(rng);
    if (rng.next(4) == 0) v += " " + word(rng);
    out.emplace_back(v, "T" + std::to_string(i));
  }
  return out;
}

std::string text_of(std::size_t words, std::uint64_t seed) {
  const std::vector<std::string> common{"проверь", "серп", "и", "нав", "буст,", "пожалуйста", "готов", "бэклог"};
  Lcg rng{seed};
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += rng.next(3) ? common[rng.next(common.size())] : word(rng);
  }
  return s;
}

void BM_Correct(benchmark::State& state) {
  core::Glossary g(terms(static_cast<std::size_t>(state.range(1))));
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(g.correct(text));
}
BENCHMARK(BM_Correct)
    ->ArgsProduct({{50, 500}, {17, 1000, 10000}})
    ->ArgNames({"words", "terms"})
    ->Unit(benchmark::kMicrosecond);

void BM_Transcript(benchmark::State& state) {
  core::TempDir dir;
  core::GlossaryOptions o;
  if (state.range(0)) o.stats_path = dir / "glossary.stats.json";
  double now = 0;
  o.time_fn = [&now] { return now += 0.01; };
  core::Glossary g(std::nullopt, o);
  std::vector<std::string> segments;
  for (int i = 0; i < 1500; ++i) segments.push_back(text_of(10000 / 1500, static_cast<std::uint64_t>(i)));
  for (auto _ : state)
    for (const auto& s : segments) benchmark::DoNotOptimize(g.correct(s));
}
BENCHMARK(BM_Transcript)->Arg(0)->Arg(1)->ArgName("counting")->Unit(benchmark::kMillisecond);

// The same transcript with the counter saving and with it kept in memory, in turn each
// iteration (x_off = on / off, the median of the pairs; goal: within 1.1).
void BM_TranscriptCountingOnVsOff(benchmark::State& state) {
  core::TempDir dir;
  double now = 0;
  const auto make = [&](bool counting) {
    core::GlossaryOptions o;
    if (counting) o.stats_path = dir / "glossary.stats.json";
    o.time_fn = [&now] { return now += 0.01; };
    return std::make_unique<core::Glossary>(std::nullopt, o);
  };
  const auto on = make(true), off = make(false);
  std::vector<std::string> segments;
  for (int i = 0; i < 1500; ++i) segments.push_back(text_of(10000 / 1500, static_cast<std::uint64_t>(i)));
  const auto run = [&](core::Glossary& g) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : segments) benchmark::DoNotOptimize(g.correct(s));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  bench::run_paired(state, [&] { return run(*on); }, [&] { return run(*off); }, "on_ms", "off_ms", "x_off");
}
BENCHMARK(BM_TranscriptCountingOnVsOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Import(benchmark::State& state) {
  Lcg rng{3};
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += word(rng) + "," + "T" + std::to_string(i) + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    core::TempDir dir;
    core::GlossaryOptions o;
    o.user_path = dir / "glossary.user.json";
    core::Glossary g(std::nullopt, o);
    state.ResumeTiming();
    benchmark::DoNotOptimize(g.import_text(lines));
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

// One add_term with the user's layer saved, on a glossary of 1,000, 20,000 and 55,000 user
// terms (goal at 55,000: under 100 ms). us_per_1k_terms stays flat when a change costs linear
// in the glossary.
void BM_AddTerm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  core::TempDir dir;
  core::GlossaryOptions o;
  o.user_path = dir / "glossary.user.json";
  core::Glossary g(std::nullopt, o);
  std::string lines;
  Lcg rng{7};
  for (std::size_t i = 0; i < n; ++i) lines += word(rng) + " " + std::to_string(i) + ",T" + std::to_string(i) + "\n";
  g.import_text(lines);
  int k = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    g.add_term("новый термин " + std::to_string(k++), "New");
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const double per_add = total_ms / static_cast<double>(state.iterations());
  state.counters["add_ms"] = per_add;
  state.counters["ms_per_1k_terms"] = per_add / (static_cast<double>(n) / 1000.0);
}
BENCHMARK(BM_AddTerm)->Arg(1000)->Arg(20000)->Arg(55000)->ArgName("terms")->Unit(benchmark::kMillisecond);

/// An edit of text_of(words, seed): every tenth word replaced by a Latin term.
std::string edited(const std::string& before) {
  std::string out;
  std::size_t i = 0, start = 0;
  while (start <= before.size()) {
    std::size_t end = before.find(' ', start);
    if (end == std::string::npos) end = before.size();
    if (i) out += ' ';
    out += i % 10 == 0 ? "Term" + std::to_string(i) : before.substr(start, end - start);
    ++i;
    start = end + 1;
  }
  return out;
}

void BM_Suggest(benchmark::State& state) {
  const std::string before = text_of(static_cast<std::size_t>(state.range(0)), 21);
  const std::string after = edited(before);
  for (auto _ : state) benchmark::DoNotOptimize(core::suggest_corrections(before, after));
}
BENCHMARK(BM_Suggest)->Arg(200)->Arg(2000)->ArgName("words")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
