// bench_asr.cpp: the recogniser's per-dictation text work and Whisper's feature/tokenizer
// pieces. _finalize and the filters must stay linear on long texts without final
// punctuation; log-mel for 30 s of audio should take a few milliseconds on one core.
#include "core/asr/asr.hpp"
#include "core/asr/asr_filters.hpp"
#include "core/asr/detail/asr_detail.hpp"
#include "core/asr/whisper/whisper_mel.hpp"
#include "core/asr/whisper/whisper_tokenizer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

// A thousand studio-sized segments of ordinary speech, some of them invented credits.
std::vector<std::string> studio_segments() {
  const char* kSpeech[] = {
      " Сегодня мы обсудим план на следующую неделю и распределим задачи.",
      " Коллеги, спасибо за просмотр отчёта, у кого есть вопросы по цифрам?",
      " Давайте вернёмся к первому пункту и посмотрим на сроки ещё раз.",
      " Продолжение следует.",
      " Итак, по бюджету у нас всё сходится, но есть риск по закупкам.",
  };
  std::vector<std::string> out;
  // The modulus must equal the number of phrases in kSpeech. With five, the credit line at index 3
  // returns at i = 3, 8, 13 and so on, 200 times in the thousand.
  for (int i = 0; i < 1000; ++i) out.emplace_back(kSpeech[i % 5]);
  return out;
}

// About 100 KB of speech-like text with credit words inside and no final punctuation.
std::string long_text() {
  std::string s;
  // size() counts bytes, and a Cyrillic letter takes two in UTF-8. One phrase is 178 bytes, so the
  // loop stops after 576 copies at 102,528 bytes, which is about 56,000 characters. The text ends
  // with a blank.
  while (s.size() < 100 * 1024)
    s += "мы продолжаем разговор подписывайтесь сказал он и ставьте лайки тем кто до новых встреч не дожил ";
  return s;
}

void BM_FinalizeThousandSegments(benchmark::State& state) {
  core::AsrCfg cfg;
  const auto parts = studio_segments();
  // The config and segments are built before the loop, so only _finalize is timed. DoNotOptimize
  // keeps the compiler from dropping a result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(core::detail::_finalize(parts, cfg, 1.0));
}
BENCHMARK(BM_FinalizeThousandSegments)->Unit(benchmark::kMillisecond);

void BM_FinalizeLongTextNoFinalPunctuation(benchmark::State& state) {
  core::AsrCfg cfg;
  // The whole text goes in as one segment, so its length can't be split up by segment boundaries.
  const std::vector<std::string> parts{long_text()};
  for (auto _ : state) benchmark::DoNotOptimize(core::detail::_finalize(parts, cfg, 1.0, "", 0.0, false));
}
BENCHMARK(BM_FinalizeLongTextNoFinalPunctuation)->Unit(benchmark::kMillisecond);

void BM_FilterEachSegment(benchmark::State& state) {
  const auto parts = studio_segments();
  // One iteration covers all thousand segments; divide the reported time by 1000 for the cost of
  // one.
  for (auto _ : state)
    for (const auto& p : parts) benchmark::DoNotOptimize(core::is_hallucinated_segment(p));
}
BENCHMARK(BM_FilterEachSegment)->Unit(benchmark::kMillisecond);

void BM_StripTrailingLongText(benchmark::State& state) {
  const std::string text = long_text();
  for (auto _ : state) benchmark::DoNotOptimize(core::strip_trailing_hallucination(text));
}
BENCHMARK(BM_StripTrailingLongText)->Unit(benchmark::kMillisecond);

void BM_StripRepeatedTailLongText(benchmark::State& state) {
  // The text is a single phrase repeated from start to end, so the repetition reaches back through
  // all of it rather than just the last few words.
  const std::string text = long_text();
  for (auto _ : state) benchmark::DoNotOptimize(core::strip_repeated_tail(text));
}
BENCHMARK(BM_StripRepeatedTailLongText)->Unit(benchmark::kMillisecond);

void BM_LogMel30s(benchmark::State& state) {
  const int n_mels = static_cast<int>(state.range(0));
  std::vector<float> audio(core::whisper::kChunkSamples);
  // A steady 440 Hz tone at amplitude 0.3, about 36 samples per period at 16 kHz. Its content is
  // the same in every run.
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0));
  for (auto _ : state) benchmark::DoNotOptimize(core::whisper::log_mel_spectrogram(audio, n_mels));
}
BENCHMARK(BM_LogMel30s)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_TokenizerDecode(benchmark::State& state) {
  // The tokenizer is read from the source tree at run time, so that folder must be present.
  // Loading stays outside the timed loop.
  const auto tok = core::whisper::Tokenizer::from_file(std::string(QUILLORY_SOURCE_DIR) +
                                                       "/tests/engine/data/whisper_tokenizer/tokenizer.json");
  std::vector<int> ids;
  for (int i = 0; i < 200; ++i)
    for (int id : tok.encode(" привет мир hello the world")) ids.push_back(id);
  for (auto _ : state) benchmark::DoNotOptimize(tok.decode(ids));
  // Items are token ids, so the reported rate is tokens decoded per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_TokenizerDecode);

}  // namespace

BENCHMARK_MAIN();
