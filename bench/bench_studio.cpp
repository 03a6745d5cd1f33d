// The studio's own costs: per-segment work of a file over injected segments (beside the
// glossary's own time on the same texts), cancel-to-push latency, the editor payload, a large
// edit, and cutting a long transcript into summary chunks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/asr_file.hpp"
#include "core/glossary/glossary.hpp"
#include "core/studio/studio_jobs.hpp"
#include "core/studio/summarize.hpp"

namespace {

using core::Json;
using core::studio::Segment;

constexpr int kSegments = 8000;

std::string sentence(int i) {
  return "Сегмент номер " + std::to_string(i) + " про кубернетис и постгрес, дальше обычный текст встречи.";
}

std::shared_ptr<core::Glossary> glossary() {
  return std::make_shared<core::Glossary>(
      core::GlossaryMapping{{"кубернетис", "Kubernetes"}, {"кубер", "Kubernetes"}, {"постгрес", "PostgreSQL"}});
}

core::studio::SegmentSource source(int n) {
  return [n](const std::string&, const core::studio::ProgressCb&) {
    auto i = std::make_shared<int>(0);
    return core::studio::SegmentStream([i, n]() -> std::optional<Segment> {
      if (*i >= n) return std::nullopt;
      const int k = (*i)++;
      return Segment::make(k, k + 0.9, sentence(k));
    });
  };
}

struct Fixture {
  core::TempDir dir;
  std::string file = dir.write("talk.wav", "x").string();
};

void BM_StudioPerSegment(benchmark::State& state) {
  Fixture f;
  core::studio::StudioEngine::Options o;
  o.glossary = glossary();
  core::studio::StudioEngine engine(nullptr, core::StudioCfg{}, o);
  core::studio::TranscribeOptions t;
  t.segment_source = source(kSegments);
  t.cancel = std::make_shared<core::studio::CancelFlag>(false);
  for (auto _ : state) benchmark::DoNotOptimize(engine.transcribe_file(f.file, t));
  state.counters["us_per_segment"] =
      benchmark::Counter(static_cast<double>(kSegments) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_StudioPerSegment)->Unit(benchmark::kMillisecond);

void BM_GlossaryAlonePerSegment(benchmark::State& state) {
  auto g = glossary();
  std::vector<std::string> texts;
  for (int i = 0; i < kSegments; ++i) texts.push_back(sentence(i));
  for (auto _ : state)
    for (const std::string& t : texts) benchmark::DoNotOptimize(g->correct(t));
  state.counters["us_per_segment"] =
      benchmark::Counter(static_cast<double>(kSegments) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_GlossaryAlonePerSegment)->Unit(benchmark::kMillisecond);

/// A recogniser that never ends, so a cancel always meets a running item.
class Endless final : public core::AsrBackend, public core::FileRecognizer {
 public:
  void load() override {}
  bool warm() override { return true; }
  core::TranscribeResult transcribe(core::AudioView, const std::optional<std::string>&) override { return {}; }
  std::unique_ptr<core::TimedSegmentStream> transcribe_samples(std::vector<float>,
                                                               const core::FileTranscribeOptions&) override {
    struct S : core::TimedSegmentStream {
      double t = 0;
      std::optional<core::TimedSegment> next() override {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // one recognised segment
        core::TimedSegment s;
        s.start = t;
        s.end = t += 1;
        s.text = "текст";
        return s;
      }
      double duration_s() const override { return 1e9; }
      std::string language() const override { return "ru"; }
    };
    return std::make_unique<S>();
  }
};

void BM_CancelToPush(benchmark::State& state) {
  Fixture f;
  auto asr = std::make_shared<core::ASR>(core::AsrCfg{}, [](const std::string&, const core::AsrBackendContext&) {
    return std::make_shared<Endless>();
  });
  asr->load();
  core::studio::StudioEngine::Options o;
  o.decoder = [](const std::string&, int) { return std::vector<float>(16000, 0.0f); };
  auto engine = std::make_shared<core::studio::StudioEngine>(asr, core::StudioCfg{}, o);
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false, running = false;
  std::chrono::steady_clock::time_point pushed;
  core::studio::StudioJobsOptions jo;
  jo.broadcast = [&](const Json& m) {
    std::lock_guard l(mu);
    if (m["state"] == "transcribing") running = true;
    if (m["state"] == "cancelled" && m.contains("queue")) {
      pushed = std::chrono::steady_clock::now();
      cancelled = true;
    }
    cv.notify_all();
  };
  core::studio::StudioJobs jobs(engine, jo);
  for (auto _ : state) {
    {
      std::lock_guard l(mu);
      cancelled = running = false;
    }
    jobs.start(f.file);
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return running; });
    }
    const auto t0 = std::chrono::steady_clock::now();
    jobs.cancel();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return cancelled; });
    state.SetIterationTime(std::chrono::duration<double>(pushed - t0).count());
    l.unlock();
    jobs.wait_idle();
  }
}
BENCHMARK(BM_CancelToPush)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_ResultFull(benchmark::State& state) {
  Fixture f;
  core::studio::StudioEngine::Options o;
  o.decoder = [](const std::string&, int) { return std::vector<float>(); };
  auto asr = std::make_shared<core::ASR>(core::AsrCfg{}, [](const std::string&, const core::AsrBackendContext&) {
    struct Fixed final : core::AsrBackend, core::FileRecognizer {
      void load() override {}
      bool warm() override { return true; }
      core::TranscribeResult transcribe(core::AudioView, const std::optional<std::string>&) override { return {}; }
      std::unique_ptr<core::TimedSegmentStream> transcribe_samples(std::vector<float>,
                                                                   const core::FileTranscribeOptions&) override {
        struct S : core::TimedSegmentStream {
          int i = 0;
          std::optional<core::TimedSegment> next() override {
            if (i >= kSegments) return std::nullopt;
            core::TimedSegment s;
            s.start = i;
            s.end = i + 0.9;
            s.text = sentence(i++);
            return s;
          }
          double duration_s() const override { return kSegments; }
          std::string language() const override { return "ru"; }
        };
        return std::make_unique<S>();
      }
    };
    return std::make_shared<Fixed>();
  });
  asr->load();
  auto engine = std::make_shared<core::studio::StudioEngine>(asr, core::StudioCfg{}, o);
  core::studio::StudioJobsOptions jo;
  jo.run_async = false;
  core::studio::StudioJobs jobs(engine, jo);
  jobs.start(f.file);
  Json edits{{"segments", Json::array()}};
  for (int i = 0; i < kSegments; ++i) edits["segments"].push_back(Json{{"i", i}, {"speaker", i % 2}});
  jobs.apply_edits(edits);
  const std::string mode = state.range(0) == 0 ? "full" : "edit";
  if (state.range(0) == 0) {
    for (auto _ : state) benchmark::DoNotOptimize(jobs.result_full().dump());
  } else {
    Json five{{"segments", Json::array()}, {"merge", Json::array({Json{{"from", 1}, {"into", 0}}})}};
    for (int i = 0; i < 5000; ++i) five["segments"].push_back(Json{{"i", i}, {"text", "правка " + std::to_string(i)}});
    for (auto _ : state) benchmark::DoNotOptimize(jobs.apply_edits(five));
  }
  state.SetLabel(mode);
}
BENCHMARK(BM_ResultFull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Chunk400k(benchmark::State& state) {
  std::vector<Segment> segs;
  std::size_t chars = 0;
  for (int i = 0; chars < 400000; ++i) {
    segs.push_back(Segment::make(i, i + 1, sentence(i), i % 3));
    chars += core::text::length(segs.back().text);
  }
  const core::summarize::Summarizer s(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(s._chunk(segs, nullptr));
}
BENCHMARK(BM_Chunk400k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
