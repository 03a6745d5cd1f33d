// bench_hotkeys: the time from a key event entering the hook facility to the start of its
// handler on the event thread, and the latency of one insertion on the virtual clock (the
// waits the insertion makes, plus the work between them).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "base/clock.hpp"
#include "core/input/hotkeys.hpp"
#include "core/input/inserter.hpp"
#include "core/foundation/paths.hpp"
#include "platform/sim/desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The handler stamps its own start, and the iteration's time is that stamp minus t0, so the delay
// before the polling loop notices it is not counted.
void BM_HookEventToHandlerStart(benchmark::State& state) {
  const bool threaded = state.range(0) != 0;
  platform::sim::Desktop desk(threaded);
  auto kb = desk.keyboard();
  // Zero means that the handler has not run yet.
  std::atomic<long long> started_ns{0};
  kb->hook_key("f9", [&](const platform::KeyEvent&) {
    started_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }, true);
  bool down = true;
  for (auto _ : state) {
    // Reset before the event is sent: done afterwards, it could wipe out the handler's stamp and
    // leave the loop below spinning forever.
    started_ns.store(0, std::memory_order_relaxed);
    const auto t0 = Clock::now();
    // Presses and releases alternate, so the key is not pressed twice without a release. The
    // handler must fire for both, or the wait would not end.
    down ? desk.key_down("f9") : desk.key_up("f9");
    down = !down;
    long long s;
    while ((s = started_ns.load(std::memory_order_acquire)) == 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::duration(s) - t0.time_since_epoch()).count());
  }
}
BENCHMARK(BM_HookEventToHandlerStart)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PushToTalkPressThroughHotkeys(benchmark::State& state) {
  core::ScopedOs os(core::Os::Windows);
  platform::sim::Desktop desk;
  core::HotkeysCfg cfg;
  long long presses = 0;
  core::Hotkeys hk({.cfg = cfg,
                    .on_ptt_down = [&] { ++presses; },
                    .on_ptt_up = [] {},
                    .on_cancel = [] {},
                    .command_modifier = "alt",
                    .services = desk.services()});
  hk.start();
  for (auto _ : state) {
    desk.key_down("caps lock");
    desk.key_up("caps lock");
  }
  // Stopped while the counter that the callbacks capture by reference is still alive.
  hk.stop();
  benchmark::DoNotOptimize(presses);
}
BENCHMARK(BM_PushToTalkPressThroughHotkeys)->Unit(benchmark::kMicrosecond);

void BM_InsertLatencyVirtualClock(benchmark::State& state) {
  core::ScopedOs os(core::Os::Windows);
  const bool enter = state.range(0) != 0;
  const bool type = state.range(1) != 0;
  platform::sim::Desktop desk;
  const auto w = desk.open_window("Блокнот");
  core::InsertCfg cfg;
  cfg.method = type ? "type" : "clipboard";
  core::ManualClock clock;
  // Waits advance the manual clock instead of sleeping. The benchmark's own time is therefore the
  // real work alone, while the waits show in the virtual latency. The clock is declared first
  // because the inserter holds its address.
  core::Inserter ins(cfg, desk.services(), &clock, [&](double s) { clock.advance(s); });
  double latency_ms = 0;
  for (auto _ : state) {
    const auto r = ins.insert("Привет, мир — проверка вставки", core::TargetWindow{w, "Блокнот"},
                                  enter ? core::AfterInsert::PressEnter : core::AfterInsert::Stay);
    // Overwritten each time, so the counter shows the last insertion and not a mean.
    latency_ms = r.latency_ms;
  }
  state.counters["virtual_latency_ms"] = latency_ms;
}
BENCHMARK(BM_InsertLatencyVirtualClock)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->ArgNames({"enter", "type"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
