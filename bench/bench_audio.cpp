// bench_audio.cpp: the recorder's audio-thread callback per block (with its p99), stop for
// 10 s, 60 s and 10 min of audio at one and two channels (time, and the memory it holds),
// stop with resampling from 48 kHz, the 10-minute stop beside the 1-minute one, and the level
// monitor's callback per block.
// The backend here hands the stream callback to the benchmark, which calls it as the audio
// thread would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "core/audio/recorder.hpp"
#include "paired.hpp"

namespace {

class DirectStream : public core::AudioStream {
 public:
  void start() override {}
  void stop() override {}
  void close() override {}
};

class DirectBackend : public core::AudioBackend {
 public:
  int device_count() override { return 1; }
  core::DeviceInfo device_info(int) override { return {"Bench Mic", 0, 2, 0, 16000.0, 0.1}; }
  core::HostApiInfo host_api_info(int) override { return {"ALSA", core::HostApiKind::alsa}; }
  int default_input_device() override { return 0; }
  int default_output_device() override { return -1; }
  std::unique_ptr<core::AudioStream> open_input(const core::StreamRequest&, core::BlockCallback cb) override {
    callback = std::move(cb);
    return std::make_unique<DirectStream>();
  }
  core::BlockCallback callback;
};

std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t x = 1;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int>(x >> 16) - 32768) / 65536.0f;
  }
  return v;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0.0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Args: frames per block, channels.
void BM_RecorderCallback(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  auto backend = std::make_shared<DirectBackend>();
  core::Recorder rec(16000, channels, {}, [backend] { return backend; });
  rec.start();
  const std::vector<float> block = noise(frames * static_cast<std::size_t>(channels));
  std::vector<double> times_ns;
  times_ns.reserve(1 << 20);
  std::size_t blocks = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    backend->callback(block.data(), frames, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (times_ns.size() < times_ns.capacity()) times_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    // Keep the recording near dictation length (about a minute) so memory stays bounded.
    if (++blocks * frames >= 16000u * 60u) {
      state.PauseTiming();
      rec.cancel();
      rec.start();
      blocks = 0;
      state.ResumeTiming();
    }
  }
  rec.cancel();
  state.counters["p50_ns"] = percentile(times_ns, 0.50);
  state.counters["p99_ns"] = percentile(times_ns, 0.99);
  state.counters["max_ns"] = times_ns.empty() ? 0.0 : *std::max_element(times_ns.begin(), times_ns.end());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_RecorderCallback)->Args({256, 1})->Args({512, 1})->Args({1024, 1})->Args({512, 2});

// Stop after `seconds` of 16 kHz mono in 512-frame blocks; the stop's milliseconds.
double timed_stop(core::Recorder& rec, DirectBackend& backend, std::size_t seconds) {
  constexpr std::size_t kFrames = 512;
  static const std::vector<float> block = noise(kFrames);
  rec.start();
  for (std::size_t i = 0; i < seconds * 16000 / kFrames; ++i) backend.callback(block.data(), kFrames, 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto audio = rec.stop();
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(audio);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// A 10-minute and a 1-minute recording stopped in turn: the stop should cost in proportion
// to the length (x_600_60 near 10; target within 11). Counters are medians.
void BM_RecorderStop600vs60(benchmark::State& state) {
  auto backend = std::make_shared<DirectBackend>();
  core::Recorder rec(16000, 1, {}, [backend] { return backend; });
  bench::run_paired(
      state, [&] { return timed_stop(rec, *backend, 600); }, [&] { return timed_stop(rec, *backend, 60); },
      "stop600_ms", "stop60_ms", "x_600_60");
}
BENCHMARK(BM_RecorderStop600vs60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// Args: seconds of audio, channels, stream rate.
void BM_RecorderStop(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const int rate = static_cast<int>(state.range(2));
  constexpr std::size_t kFrames = 512;
  auto backend = std::make_shared<DirectBackend>();
  core::Recorder rec(rate, channels, {}, [backend] { return backend; });
  const std::vector<float> block = noise(kFrames * static_cast<std::size_t>(channels));
  const std::size_t blocks = seconds * static_cast<std::size_t>(rate) / kFrames;
  std::size_t out_samples = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rec.start();
    for (std::size_t i = 0; i < blocks; ++i) backend->callback(block.data(), kFrames, 0);
    state.ResumeTiming();
    auto audio = rec.stop();
    benchmark::DoNotOptimize(audio);
    out_samples = audio ? audio->size() : 0;
    state.PauseTiming();
    audio.reset();
    state.ResumeTiming();
  }
  // A 16 kHz stream is captured as its mono result; other rates keep the interleaved samples,
  // and while stop runs it holds them, the mono mix and the resampled result.
  const double mono = static_cast<double>(blocks * kFrames * sizeof(float));
  const double result = static_cast<double>(out_samples * sizeof(float));
  const double stored = rate == 16000 ? mono : mono * channels;
  state.counters["captured_MiB"] = stored / (1 << 20);
  state.counters["peak_MiB"] = (rate == 16000 ? stored : stored + mono + result) / (1 << 20);
  state.counters["audio_s"] = static_cast<double>(seconds);
}
BENCHMARK(BM_RecorderStop)
    ->Args({10, 1, 16000})
    ->Args({60, 1, 16000})
    ->Args({600, 1, 16000})
    ->Args({10, 2, 16000})
    ->Args({60, 2, 16000})
    ->Args({600, 2, 16000})
    ->Args({10, 1, 48000})
    ->Args({60, 1, 48000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);  // each one records its length first, untimed

// Args: frames per block.
void BM_MonitorCallback(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  auto backend = std::make_shared<DirectBackend>();
  double sink = 0.0;
  core::MicMonitor mon([&sink](double level) { sink += level; }, 16000, {}, [backend] { return backend; });
  if (!mon.start()) {
    state.SkipWithError("monitor did not start");
    return;
  }
  const std::vector<float> block = noise(frames);
  std::vector<double> times_ns;
  times_ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    backend->callback(block.data(), frames, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (times_ns.size() < times_ns.capacity()) times_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(sink);
  mon.stop();
  state.counters["p99_ns"] = percentile(times_ns, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_MonitorCallback)->Arg(256)->Arg(1024)->Arg(4800);

}  // namespace

BENCHMARK_MAIN();
