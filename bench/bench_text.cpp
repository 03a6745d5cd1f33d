// bench_text.cpp: the text kernels over 1,000,000 characters of Russian text, beside CPython's
// str.lower() and str.split() of the same text, timed in the same run (counters cpython_ms and
// x_cpython = our time / CPython's; CPython's best of seven).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace {

const char* const kWords[] = {"Привет", "сегодня", "встреча", "проект", "нужно", "сделать", "отчёт", "завтра",
                              "пожалуйста", "Отправь", "письмо", "команде", "дизайн", "макет", "ошибка",
                              "в", "на", "и", "что", "Ёлка", "РЕЛИЗ", "клиент", "договор"};

/// About `chars` characters of words and blanks (a comma and a line break now and then).
const std::string& text_of(std::size_t chars) {
  static std::string out;
  if (!out.empty()) return out;
  std::mt19937 rng(7);
  std::size_t n = 0;
  while (n < chars) {
    const std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out += w;
    n += core::text::length(w);
    const unsigned gap = rng() % 20;
    out += gap == 0 ? ",\n" : gap == 1 ? ", " : " ";
    n += gap < 2 ? 2 : 1;
  }
  return out;
}

/// CPython's best time in milliseconds of `expr` over the text (bound to s).
double cpython_ms(const std::string& text, const char* expr) {
  core::TempDir dir("quillory-bench-text-");
  const auto file = dir / "text.txt";
  core::write_file(file, text);
  const std::string cmd = "python3 -c \"import timeit; s = open('" + file.string() +
                          "', encoding='utf-8').read(); print(min(timeit.repeat(lambda: " + expr +
                          ", number=1, repeat=7)) * 1000)\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0.0;
  double ms = 0.0;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = 0.0;
  pclose(p);
  return ms;
}

template <typename F>
void run_beside_cpython(benchmark::State& state, const char* expr, F&& f) {
  const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f(text));
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours = total / static_cast<double>(state.iterations());
  const double py = cpython_ms(text, expr);
  state.counters["ours_ms"] = ours;
  state.counters["cpython_ms"] = py;
  state.counters["x_cpython"] = py > 0 ? ours / py : 0.0;
}

void BM_Lower(benchmark::State& state) {
  run_beside_cpython(state, "s.lower()", [](const std::string& t) { return core::text::lower(t); });
}
BENCHMARK(BM_Lower)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Upper(benchmark::State& state) {
  run_beside_cpython(state, "s.upper()", [](const std::string& t) { return core::text::upper(t); });
}
BENCHMARK(BM_Upper)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Split(benchmark::State& state) {
  run_beside_cpython(state, "s.split()", [](const std::string& t) { return core::text::split(t); });
}
BENCHMARK(BM_Split)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_CountWords(benchmark::State& state) {
  run_beside_cpython(state, "len(s.split())", [](const std::string& t) { return core::text::count_words(t); });
}
BENCHMARK(BM_CountWords)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
