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
#include "core/studio/detail/summarize_detail.hpp"

namespace {

using core::Json;
using core::studio::Segment;

// Both per-segment benchmarks and the editor payload use this one count, so their figures compare.
// BM_ResultFull edits indices up to 4999, so it must stay at 5000 or more.
constexpr int kSegments = 8000;

// Each sentence holds two of the glossary's keys, so every segment gives the correction real work;
// the number keeps the texts distinct.
std::string sentence(int i) {
  return "Сегмент номер " + std::to_string(i) + " про кубернетис и постгрес, дальше обычный текст встречи.";
}

std::shared_ptr<core::Glossary> glossary() {
  return std::make_shared<core::Glossary>(
      core::GlossaryMapping{{"кубернетис", "Kubernetes"}, {"кубер", "Kubernetes"}, {"постгрес", "PostgreSQL"}});
}

// The position is made anew at each call, so every transcription starts again at segment 0. It
// sits behind a shared_ptr so that copies of the closure advance one common position.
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

/// Time per segment of all iterations, in microseconds (counter "us_per_segment").
void per_segment_counter(benchmark::State& state) {
  // Rate divides the segments by the time and invert turns that over, giving seconds per segment:
  // 80,000 segments in 0.4 s are 200,000 a second, or 5e-6 s each, shown as 5u. Call it after the
  // timing loop, when iterations() is final.
  state.counters["us_per_segment"] =
      benchmark::Counter(static_cast<double>(kSegments) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// The file holds a single letter, not audio: the benchmarks inject their own segments or decoder.
// `dir` must stay declared before `file`, whose initialiser writes into it.
struct Fixture {
  core::TempDir dir;
  std::string file = dir.write("talk.wav", "x").string();
};

void BM_StudioPerSegment(benchmark::State& state) {
  Fixture f;
  core::studio::StudioEngine::Options o;
  o.glossary = glossary();
  // No ASR is passed, as the segments come from `segment_source`.
  core::studio::StudioEngine engine(nullptr, core::StudioCfg{}, o);
  core::studio::TranscribeOptions t;
  t.segment_source = source(kSegments);
  t.cancel = std::make_shared<core::studio::CancelFlag>(false);
  for (auto _ : state) benchmark::DoNotOptimize(engine.transcribe_file(f.file, t));
  per_segment_counter(state);
}
BENCHMARK(BM_StudioPerSegment)->Unit(benchmark::kMillisecond);

// The texts are built before the loop, so only `correct` is timed. In BM_StudioPerSegment the
// source builds each sentence inside the timed run, so the gap between the two includes that as
// well.
void BM_GlossaryAlonePerSegment(benchmark::State& state) {
  auto g = glossary();
  std::vector<std::string> texts;
  for (int i = 0; i < kSegments; ++i) texts.push_back(sentence(i));
  for (auto _ : state)
    for (const std::string& t : texts) benchmark::DoNotOptimize(g->correct(t));
  per_segment_counter(state);
}
BENCHMARK(BM_GlossaryAlonePerSegment)->Unit(benchmark::kMillisecond);

/// Reads every file as sentence(0), sentence(1)... one a second: `count` of them, or without
/// end when absent, each after `pause`.
class SentenceRecognizer final : public core::AsrBackend, public core::FileRecognizer {
 public:
  SentenceRecognizer(std::optional<int> count, std::chrono::microseconds pause) : count_(count), pause_(pause) {}
  void load() override {}
  bool warm() override { return true; }
  core::TranscribeResult transcribe(core::AudioView, const std::optional<std::string>&) override { return {}; }
  std::unique_ptr<core::TimedSegmentStream> transcribe_samples(std::vector<float>,
                                                               const core::FileTranscribeOptions&) override {
    // The stream holds its own copies of count and pause, so it does not refer back to the
    // recognizer.
    struct S : core::TimedSegmentStream {
      std::optional<int> count;
      std::chrono::microseconds pause;
      int i = 0;
      std::optional<core::TimedSegment> next() override {
        if (count && i >= *count) return std::nullopt;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);  // the time to recognise one
        core::TimedSegment s;
        s.start = i;
        s.end = i + 0.9;
        // The increment comes last because start and end above read the same i: segment 3 runs
        // from 3 to 3.9 and carries sentence(3).
        s.text = sentence(i++);
        return s;
      }
      // An endless stream still has to report a length, so it gives one far beyond what a run can
      // reach.
      double duration_s() const override { return count ? *count : 1e9; }
      std::string language() const override { return "ru"; }
    };
    auto stream = std::make_unique<S>();
    stream->count = count_;
    stream->pause = pause_;
    return stream;
  }

 private:
  std::optional<int> count_;
  std::chrono::microseconds pause_;
};

/// A loaded ASR on a SentenceRecognizer.
std::shared_ptr<core::ASR> asr_reading(std::optional<int> count, std::chrono::microseconds pause) {
  auto asr = std::make_shared<core::ASR>(core::AsrCfg{}, [=](const std::string&, const core::AsrBackendContext&) {
    return std::make_shared<SentenceRecognizer>(count, pause);
  });
  asr->load();
  return asr;
}

// Times a cancel from the call to the moment the broadcast callback sees the cancelled state. The
// callback and this thread share the flags and `pushed` under `mu`. `jobs` is declared after
// everything the callback captures by reference, so it is destroyed first.
void BM_CancelToPush(benchmark::State& state) {
  Fixture f;
  auto asr = asr_reading(std::nullopt, std::chrono::microseconds(50));  // a cancel always meets a running item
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
      // The time is taken inside the callback, so waking the waiting thread is not counted.
      pushed = std::chrono::steady_clock::now();
      cancelled = true;
    }
    cv.notify_all();
  };
  core::studio::StudioJobs jobs(engine, jo);
  for (auto _ : state) {
    {
      std::lock_guard l(mu);
      // Cleared before start: flags left from the previous iteration would let both waits pass at
      // once, with an old `pushed`.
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
    // Released before wait_idle, because the callback locks `mu` too: a further broadcast would
    // block on it while this thread waited for the job to end.
    l.unlock();
    jobs.wait_idle();
  }
}
BENCHMARK(BM_CancelToPush)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_ResultFull(benchmark::State& state) {
  Fixture f;
  core::studio::StudioEngine::Options o;
  o.decoder = [](const std::string&, int) { return std::vector<float>(); };
  auto asr = asr_reading(kSegments, std::chrono::microseconds(0));
  auto engine = std::make_shared<core::studio::StudioEngine>(asr, core::StudioCfg{}, o);
  core::studio::StudioJobsOptions jo;
  // The edits follow `start` with no wait between them, so the job has to run within that call.
  jo.run_async = false;
  core::studio::StudioJobs jobs(engine, jo);
  jobs.start(f.file);
  Json edits{{"segments", Json::array()}};
  // Speakers alternate between 0 and 1, so the merge of 1 into 0 below concerns half of the
  // segments.
  for (int i = 0; i < kSegments; ++i) edits["segments"].push_back(Json{{"i", i}, {"speaker", i % 2}});
  jobs.apply_edits(edits);
  const std::string mode = state.range(0) == 0 ? "full" : "edit";
  if (state.range(0) == 0) {
    for (auto _ : state) benchmark::DoNotOptimize(jobs.result_full().dump());
  } else {
    Json five{{"segments", Json::array()}, {"merge", Json::array({Json{{"from", 1}, {"into", 0}}})}};
    for (int i = 0; i < 5000; ++i) five["segments"].push_back(Json{{"i", i}, {"text", "правка " + std::to_string(i)}});
    // Each pass applies the same 5000 text changes and merge to the same job, on top of what the
    // previous pass left.
    for (auto _ : state) benchmark::DoNotOptimize(jobs.apply_edits(five));
  }
  state.SetLabel(mode);
}
BENCHMARK(BM_ResultFull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Chunk400k(benchmark::State& state) {
  std::vector<Segment> segs;
  std::size_t chars = 0;
  // The loop is bounded by text length, not by segment count; the total passes 400,000 by less
  // than one sentence. Speakers rotate through 0, 1 and 2, so neighbouring segments always differ
  // in speaker.
  for (int i = 0; chars < 400000; ++i) {
    segs.push_back(Segment::make(i, i + 1, sentence(i), i % 3));
    chars += core::text::length(segs.back().text);
  }
  // Only the cutting step is called, so the summarizer is built on a null pointer.
  const core::summarize::Summarizer s(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(core::summarize::SummarizerSteps::_chunk(s, segs, nullptr));
}
BENCHMARK(BM_Chunk400k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
