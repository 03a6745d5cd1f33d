// bench_cleanup.cpp: the deterministic cleanup chain and its parts on dictation-like texts
// of 100, 1,000 and 10,000 characters; snippet matching exact and fuzzy over 10, 100 and
// 1000 snippets; inline_diff on 8,000-character texts (repetitive and wholly different).
// bench/compare_cleanup.py runs this program and difflib on the same token lists and
// prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/cleanup/cleanup.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/glossary/glossary.hpp"
#include "base/log.hpp"
#include "core/cleanup/snippets.hpp"
#include "base/text.hpp"
#include "base/textdiff.hpp"
#include "core/cleanup/textformat.hpp"

namespace {

// The same generator as compare_cleanup.py, so both sides see the same texts.
struct Lcg {
  std::uint64_t x;
  std::size_t next(std::size_t n) {
    // Unsigned overflow wraps modulo 2^64, and the sequence relies on it. A port to a language
    // with unbounded integers must mask to 64 bits to get the same words.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator with a power-of-two modulus repeat quickly, so the top 31 are
    // used. n must not be zero.
    return static_cast<std::size_t>((x >> 33) % n);
  }
};

// The words and their order are part of the generated texts: adding, removing or moving one
// changes what every seed produces, here and in the comparison with the script.
const std::vector<std::string> kDictation{
    "ну",     "вот",       "я",        "думаю,",  "что",    "проект", "готов", "к",      "запуску.", "э",
    "как",    "бы",        "первое,",  "хлеб",    "второе,", "молоко", "новая", "строка", "SERP",     "это",
    "самое",  "проверить", "выдачу",   "сегодня", "и",      "завтра", "очень", "важно.", "так",      "сказать,"};
// Seven short words, three of them forms of "да", give a diff very many equal tokens to choose
// between.
const std::vector<std::string> kRepetitive{"да", "нет", "да,", "так", "и", "вот", "да."};
// Shares no word with kDictation, so a diff between the two finds no common words.
const std::vector<std::string> kLatin{"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "lambda"};

/// Words from `vocab` joined by single blanks until the text has `chars` code points.
std::string make_text(const std::vector<std::string>& vocab, std::size_t chars, std::uint64_t seed) {
  Lcg rng{seed};
  std::string s;
  std::size_t len = 0;
  // len tracks code points, since s.size() would count Cyrillic letters twice. The last word may
  // overshoot: at 97 of 100, a blank and "сегодня" bring it to 105.
  while (len < chars) {
    const std::string& w = vocab[rng.next(vocab.size())];
    if (!s.empty()) {
      s += ' ';
      ++len;
    }
    s += w;
    len += core::text::length(w);
  }
  // Trims the overshoot to the exact length, which can leave the last word incomplete.
  return core::text::cut(s, chars);
}

/// Every 10th word of `text` replaced by "изменено".
std::string mutate(const std::string& text) {
  auto words = core::text::split(text);
  // Starts at index 0, so the first word of a non-empty text changes too; 25 words get changes at
  // 0, 10 and 20.
  for (std::size_t i = 0; i < words.size(); i += 10) words[i] = "изменено";
  return core::text::join(words, " ");
}

// Keeps lines below ERROR out of the timings. The level belongs to the root logger, so it stays
// raised for the benchmarks that run afterwards.
void quiet() { core::log::root().set_level(core::log::ERROR); }

void BM_BaselineChain(benchmark::State& state) {
  quiet();
  const std::string text = make_text(kDictation, static_cast<std::size_t>(state.range(0)), 1);
  core::Cleanup chain(nullptr, std::make_shared<core::Glossary>(), std::make_shared<core::Fillers>(),
                      std::make_shared<core::TextFormat>());
  for (auto _ : state) benchmark::DoNotOptimize(chain.process(text));
  // The argument counts code points but this counts bytes, so for mostly Cyrillic text the byte
  // rate is nearly twice the character rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FillersStrip(benchmark::State& state) {
  quiet();
  const std::string text = make_text(kDictation, static_cast<std::size_t>(state.range(0)), 2);
  const core::Fillers fillers;
  for (auto _ : state) benchmark::DoNotOptimize(fillers.strip(text));
}

void BM_TextFormat(benchmark::State& state) {
  quiet();
  const std::string text = make_text(kDictation, static_cast<std::size_t>(state.range(0)), 3);
  const core::TextFormat format;
  for (auto _ : state) benchmark::DoNotOptimize(format.format(text));
}

std::unique_ptr<core::Snippets> make_store(std::size_t count) {
  auto store = std::make_unique<core::Snippets>();
  Lcg rng{4};
  // The index at the end makes each trigger unique even when the same two words are drawn again.
  // No word in kDictation holds a digit, so the generated texts never contain a complete trigger.
  for (std::size_t i = 0; i < count; ++i) {
    store->add(kDictation[rng.next(kDictation.size())] + " " + kDictation[rng.next(kDictation.size())] + " " +
                   std::to_string(i),
               "тело сниппета " + std::to_string(i));
  }
  return store;
}

void BM_SnippetsMatchExact(benchmark::State& state) {
  // The store stays at 1000 snippets here; only the text length varies.
  const auto store = make_store(1000);
  const std::string text = make_text(kDictation, static_cast<std::size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(store->match(text));
}

void BM_SnippetsMatchFuzzy(benchmark::State& state) {
  // The second argument sets the store size and the first the text length, matching the order of
  // the lists at registration.
  const auto store = make_store(static_cast<std::size_t>(state.range(1)));
  const std::string text = make_text(kDictation, static_cast<std::size_t>(state.range(0)), 6);
  for (auto _ : state) benchmark::DoNotOptimize(store->match(text, 85));
}

void BM_InlineDiffRepetitive(benchmark::State& state) {
  const std::string before = make_text(kRepetitive, 8000, 7);
  // Nine words in ten stay equal, so the diff has long common runs as well as many repeated
  // tokens.
  const std::string after = mutate(before);
  for (auto _ : state) benchmark::DoNotOptimize(core::inline_diff(before, after));
}

void BM_InlineDiffDifferent(benchmark::State& state) {
  const std::string before = make_text(kDictation, 8000, 8);
  const std::string after = make_text(kLatin, 8000, 9);
  for (auto _ : state) benchmark::DoNotOptimize(core::inline_diff(before, after));
}

void BM_InlineDiffDictation(benchmark::State& state) {
  const std::string before = make_text(kDictation, 8000, 10);
  // Edited at the same rate as the repetitive case but drawn from 30 words instead of seven, so
  // each token has fewer equal partners.
  const std::string after = mutate(before);
  for (auto _ : state) benchmark::DoNotOptimize(core::inline_diff(before, after));
}

}  // namespace

BENCHMARK(BM_BaselineChain)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillersStrip)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextFormat)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnippetsMatchExact)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
// ArgsProduct runs every pairing of text length and snippet count, nine runs in all, from 100
// characters with 10 snippets up to 10,000 with 1000.
BENCHMARK(BM_SnippetsMatchFuzzy)
    ->ArgsProduct({{100, 1000, 10000}, {10, 100, 1000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InlineDiffRepetitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineDiffDifferent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineDiffDictation)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
