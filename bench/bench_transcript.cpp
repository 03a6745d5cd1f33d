// Transcript work of a 3-hour meeting: 5,000 segments of 12 words (60,000 words) rendered to
// SRT, WebVTT and text, laid onto 2,000 speaker turns, written as DOCX and PDF.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/export/docx_export.hpp"
#include "core/export/pdf_export.hpp"
#include "core/transcript/diarize.hpp"
#include "core/transcript/transcript.hpp"

namespace tr = core::transcript;
namespace dz = core::diarize;

namespace {

const char* const kWords[] = {"мы", "обсудили", "план", "продаж", "на", "квартал", "и", "решили", "начать", "с",
                              "отчёта", "команды"};

std::vector<tr::Segment> meeting(std::size_t segments, bool with_speakers) {
  std::vector<tr::Segment> out;
  const double seg_len = 10800.0 / static_cast<double>(segments);
  for (std::size_t i = 0; i < segments; ++i) {
    const double start = static_cast<double>(i) * seg_len;
    std::string text;
    std::vector<tr::Word> words;
    for (int w = 0; w < 12; ++w) {
      text += (w ? " " : "") + std::string(kWords[w]);
      words.push_back({start + w * seg_len / 12, start + (w + 1) * seg_len / 12, kWords[w]});
    }
    out.push_back(tr::Segment::make(start, start + seg_len, text,
                                    with_speakers ? std::optional<int>(static_cast<int>(i / 7 % 3)) : std::nullopt, words));
  }
  return out;
}

std::vector<dz::Turn> turns(std::size_t n) {
  std::vector<dz::Turn> out;
  const double len = 10800.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({static_cast<double>(i) * len, static_cast<double>(i + 1) * len, static_cast<int>(i % 4)});
  return out;
}

void Render(benchmark::State& state, const char* fmt) {
  const auto segs = meeting(5000, true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = tr::render(segs, fmt);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(Render, srt, "srt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, vtt, "vtt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, txt, "txt")->Unit(benchmark::kMillisecond);

void SpeakersOntoSegments(benchmark::State& state) {
  const auto segs = meeting(5000, false);
  const auto t = turns(2000);
  for (auto _ : state) {
    auto pieces = dz::split_segments_by_speaker(segs, t);
    dz::assign_speakers(pieces, t);
    benchmark::DoNotOptimize(dz::consolidate_speakers(pieces, 3, 0.02));
  }
}
BENCHMARK(SpeakersOntoSegments)->Unit(benchmark::kMillisecond);

void Docx(benchmark::State& state) {
  const auto segs = meeting(5000, true);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = core::docx_export::to_docx(segs, "meeting", "5000 сегментов").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Docx)->Unit(benchmark::kMillisecond);

void Pdf(benchmark::State& state) {
  // About 60 segments fill a page.
  const auto segs = meeting(static_cast<std::size_t>(state.range(0)) * 30, true);
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = core::pdf_export::to_pdf(segs, "meeting", "", true, nullptr, "/usr/share/fonts/truetype/dejavu").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Pdf)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
