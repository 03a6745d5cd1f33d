// bench_provisioning.cpp: the percent-step rule over a 1 GiB download reported in 64 KiB
// blocks: the records it publishes (counter records, at most 52) and its cost per call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "main/provisioning.hpp"

namespace {

void BM_PercentSteps(benchmark::State& state) {
  const std::int64_t total = 1ll << 30, block = 64 << 10;
  std::size_t records = 0;
  for (auto _ : state) {
    records = 0;
    orvel::PercentSteps steps([&](const core::Json&) { ++records; });
    for (std::int64_t got = block; got <= total; got += block) steps(got, total);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["calls"] = static_cast<double>(total / block);
}
BENCHMARK(BM_PercentSteps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
