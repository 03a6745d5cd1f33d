// bench_whisper_cpp.cpp: the whisper.cpp backend on the generated tiny model (run
// scripts/gen/tiny_models.py DIR first and pass QUILLORY_BENCH_MODELS=DIR; build in Release).
// Load with the file walk, and recognition of 2 s and 30 s of audio three ways: whisper_full
// alone on a reused state, the library seam (state pool, parameters, segment texts), and the
// whole recogniser (prompt choice, the seam, UTF-8 check and _finalize). The engine's own
// cost around the call is measured alone too: the recogniser over a model that hands back,
// at once, the segments the real one produced for the same audio. Target: under 1 ms.
#if __has_include(<whisper.h>)
#include "core/asr/asr.hpp"
#include "core/asr/asr_ggml_file.hpp"
#include "core/asr/asr_whisper_cpp.hpp"

#include <benchmark/benchmark.h>
#include <whisper.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string model_file() {
  const char* dir = std::getenv("QUILLORY_BENCH_MODELS");
  if (dir == nullptr) throw std::runtime_error("QUILLORY_BENCH_MODELS is not set (scripts/gen/tiny_models.py DIR)");
  return std::string(dir) + "/tiny.ggml/ggml-tiny.bin";
}

std::vector<float> speechless(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * core::kSampleRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(0.01 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / core::kSampleRate));
  return out;
}

void quiet_library() {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

void BM_LoadModel(benchmark::State& state) {
  quiet_library();
  core::AsrCfg cfg;
  for (auto _ : state) {
    core::WhisperCppBackend backend(cfg, model_file());
    backend.load();
  }
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

void BM_CheckModelFile(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(model_file(), std::ios::binary);
    benchmark::DoNotOptimize(core::check_ggml_whisper_file(in, [](std::int32_t t) -> std::optional<core::GgmlTypeSize> {
      if (t == 0) return core::GgmlTypeSize{4, 1};
      if (t == 1) return core::GgmlTypeSize{2, 1};
      return std::nullopt;
    }));
  }
}
BENCHMARK(BM_CheckModelFile)->Unit(benchmark::kMillisecond);

whisper_full_params full_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.print_realtime = p.print_progress = p.print_timestamps = p.print_special = false;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.language = "ru";
  return p;
}

void BM_WhisperFullAlone(benchmark::State& state) {
  quiet_library();
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model_file().c_str(), cp);
  whisper_state* ws = whisper_init_state(ctx);
  const std::vector<float> audio = speechless(static_cast<double>(state.range(0)));
  const whisper_full_params p = full_params();
  for (auto _ : state) benchmark::DoNotOptimize(whisper_full_with_state(ctx, ws, p, audio.data(), static_cast<int>(audio.size())));
  whisper_free_state(ws);
  whisper_free(ctx);
}
BENCHMARK(BM_WhisperFullAlone)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_LibrarySeam(benchmark::State& state) {
  quiet_library();
  auto model = core::load_whisper_cpp_runtime()->load(model_file(), core::WhisperCppParams{});
  const std::vector<float> audio = speechless(static_cast<double>(state.range(0)));
  core::WhisperCppOptions options;
  options.language = "ru";
  for (auto _ : state) benchmark::DoNotOptimize(model->transcribe(audio, options));
}
BENCHMARK(BM_LibrarySeam)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_Recogniser(benchmark::State& state) {
  quiet_library();
  core::AsrCfg cfg;
  cfg.backend = "whisper_cpp";
  cfg.initial_prompt.clear();  // the same decoding as the two above
  core::ASR asr(cfg);
  asr.model_path = model_file();
  asr.load();
  const std::vector<float> audio = speechless(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(asr.transcribe(audio));
}
BENCHMARK(BM_Recogniser)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);

// The segments of one real recognition, handed back at once: what is left is the engine.
struct Replay final : core::WhisperCppModel, core::WhisperCppRuntime {
  std::vector<std::string> segments;
  std::vector<std::string> transcribe(core::AudioView, const core::WhisperCppOptions&) override { return segments; }
  std::shared_ptr<core::WhisperCppModel> load(const std::string&, const core::WhisperCppParams&) override {
    return std::shared_ptr<core::WhisperCppModel>(std::shared_ptr<core::WhisperCppModel>{}, this);
  }
};

void BM_AroundTheLibrary(benchmark::State& state) {
  quiet_library();
  const std::vector<float> audio = speechless(static_cast<double>(state.range(0)));
  Replay replay;
  core::WhisperCppOptions options;
  options.language = "ru";
  replay.segments = core::load_whisper_cpp_runtime()->load(model_file(), core::WhisperCppParams{})->transcribe(audio, options);
  core::AsrCfg cfg;
  cfg.backend = "whisper_cpp";
  cfg.initial_prompt.clear();
  core::ASR asr(cfg, [&](const std::string&, const core::AsrBackendContext& ctx) {
    return std::make_shared<core::WhisperCppBackend>(ctx.cfg, "replay", [&] {
      return std::shared_ptr<core::WhisperCppRuntime>(std::shared_ptr<core::WhisperCppRuntime>{}, &replay);
    });
  });
  asr.load();
  for (auto _ : state) benchmark::DoNotOptimize(asr.transcribe(audio));
  state.counters["segments"] = static_cast<double>(replay.segments.size());
}
BENCHMARK(BM_AroundTheLibrary)->Arg(2)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

#else
#include <cstdio>
int main() {
  std::puts("whisper.cpp is not in this build");
  return 0;
}
#endif
