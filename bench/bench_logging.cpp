// bench_logging.cpp: records per second through the logging facility into the rotating
// log file and into the ring of recent warnings (items/s in the report).
#include <benchmark/benchmark.h>

#include <memory>

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace qlog = core::log;

// A logger of its own that does not reach the root, so nothing else prints.
qlog::Logger& isolated(const char* name, const std::shared_ptr<qlog::Handler>& h) {
  qlog::Logger& lg = qlog::get(name);
  lg.set_propagate(false);
  lg.set_level(qlog::DEBUG);
  lg.add_handler(h);
  return lg;
}

void BM_FileHandler(benchmark::State& state) {
  core::TempDir dir("quillory-bench-");
  auto file = std::make_shared<qlog::RotatingFileHandler>(dir / "quillory.log");
  qlog::Logger& lg = isolated("bench.file", file);
  std::int64_t i = 0;
  for (auto _ : state) lg.warning("asr: модель %s загружена на %s/%s за %.1f c", "small", "cpu", "int8", 1.25 + ++i);
  state.SetItemsProcessed(state.iterations());
  lg.remove_handler(file);
}
BENCHMARK(BM_FileHandler);

void BM_RingHandler(benchmark::State& state) {
  auto ring = std::make_shared<qlog::RingBufferHandler>();
  qlog::Logger& lg = isolated("bench.ring", ring);
  std::int64_t i = 0;
  for (auto _ : state) lg.warning("cleanup: LLM отклонилась (уцелело %.0f%% < %.0f%%)", 40.0 + ++i % 7, 60.0);
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(ring->records().size());
  lg.remove_handler(ring);
}
BENCHMARK(BM_RingHandler);

// A record below the logger's level: the cost every disabled debug line pays.
void BM_FilteredOut(benchmark::State& state) {
  auto ring = std::make_shared<qlog::RingBufferHandler>();
  qlog::Logger& lg = isolated("bench.filtered", ring);
  lg.set_level(qlog::INFO);
  for (auto _ : state) lg.debug("ptt: %s %d", "down", 42);
  state.SetItemsProcessed(state.iterations());
  lg.remove_handler(ring);
}
BENCHMARK(BM_FilteredOut);

}  // namespace

BENCHMARK_MAIN();
