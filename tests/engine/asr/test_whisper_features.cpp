// Whisper's library-independent pieces: log-mel features against a direct-DFT reference,
// the byte-level BPE tokenizer of a model folder, the prompt and the timestamp segments.
#include "core/asr/whisper/whisper_decode.hpp"
#include "core/asr/whisper/whisper_mel.hpp"
#include "core/asr/whisper/whisper_tokenizer.hpp"

#include "base/fsutil.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace w = core::whisper;
// Checks the log-mel, tokenizer, prompt and segment code against stored reference data under this
// folder and against numbers worked out by hand. The mel tests turn a reproducible signal into
// features and cut those into 30 s windows. The tokenizer tests share a fixture that loads a small
// vocabulary, and its ids feed both the prompt builder and the segment splitter. The signal
// generator must stay in step with the reference data, since changing either alone breaks the
// comparison.
const std::string kData = std::string(QUILLORY_TEST_DATA) + "/";

// The signal of scripts/gen/asr_fixtures.py: a rising 440 Hz tone, a 3 kHz tone and LCG noise.
std::vector<float> test_signal(int n_samples) {
  std::uint64_t state = 12345;
  std::vector<float> out;
  for (int n = 0; n < n_samples; ++n) {
    // The state stays below 2^31, so the product stays below 2^62 and cannot overflow 64 bits. The
    // first step gives 1406932606.
    state = (state * 1103515245 + 12345) % (1ull << 31);
    // Maps the state to noise in [-0.025, 0.025). The first state is about 0.655 of the range,
    // giving about 0.0078, which is the whole of sample 0 because both sines start at zero.
    const double noise = (static_cast<double>(state) / static_cast<double>(1ull << 31) - 0.5) * 0.05;
    double x = 0.5 * std::sin(2 * std::numbers::pi * 440 * n / 16000.0) * (static_cast<double>(n) / n_samples);
    x += 0.1 * std::sin(2 * std::numbers::pi * 3000 * n / 16000.0);
    out.push_back(static_cast<float>(x + noise));
  }
  return out;
}

// Values are compared only at the frames and filter rows listed in the reference; the mean over
// all the data covers the frames in between.
TEST(WhisperMel, MatchesTheDirectDftReference) {
  const auto ref = nlohmann::json::parse(core::read_file(kData + "whisper_mel/reference.json"));
  const std::vector<float> audio = test_signal(ref["n_samples"].get<int>());
  for (int n_mels : {80, 128}) {
    const auto& r = ref["mel" + std::to_string(n_mels)];
    const w::LogMel mel = w::log_mel_spectrogram(audio, n_mels);
    // The shape is asserted first because the loops below index by the reference's bins and
    // frames.
    ASSERT_EQ(mel.n_mels, n_mels);
    ASSERT_EQ(mel.n_frames, ref["n_frames"].get<int>());
    const auto frames = r["frames"].get<std::vector<int>>();
    for (std::size_t i = 0; i < frames.size(); ++i)
      for (int m = 0; m < n_mels; ++m)
        ASSERT_NEAR(mel.at(m, frames[i]), r["values"][i][m].get<double>(), 2e-4)
            << n_mels << " bins, frame " << frames[i] << ", bin " << m;
    double sum = 0;
    for (float v : mel.data) sum += v;
    EXPECT_NEAR(sum / mel.data.size(), r["mean"].get<double>(), 1e-5) << n_mels;

    const auto& f = ref["filters" + std::to_string(n_mels)];
    const auto& bank = w::mel_filters(n_mels);
    const auto rows = f["rows"].get<std::vector<int>>();
    // The filter bank is one flat array, a row of kFftBins weights for each mel bin.
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (int k = 0; k < w::kFftBins; ++k)
        ASSERT_NEAR(bank[rows[i] * w::kFftBins + k], f["values"][i][k].get<double>(), 1e-7) << rows[i] << "," << k;
  }
}

TEST(WhisperMel, ThirtySecondWindows) {
  const std::vector<float> audio = test_signal(16000);
  const w::LogMel mel = w::log_mel_spectrogram(audio, 80, w::kChunkSamples);  // padded by 30 s of silence
  // At 160 samples a frame, one second gives 100 frames and the 480000 padding samples give 3000,
  // so 3100 in all.
  EXPECT_EQ(mel.n_frames, 100 + w::kChunkFrames);
  const w::LogMel first = w::window(mel, 0);
  EXPECT_EQ(first.n_frames, w::kChunkFrames);
  EXPECT_EQ(first.at(5, 10), mel.at(5, 10));
  // Only frames 3000 to 3099 are left here, so window frames 0 to 99 hold data and the rest is
  // filled.
  const w::LogMel tail = w::window(mel, 3000);
  EXPECT_EQ(tail.at(0, 99), mel.at(0, 3099));
  // The fill is zero in the feature domain, which differs from the -1.5 that wholly silent audio
  // produces.
  EXPECT_EQ(tail.at(0, 100), 0.0f);  // past the end: zero padding

  const std::vector<float> padded = w::pad_or_trim(audio);
  EXPECT_EQ(padded.size(), 480000u);
  EXPECT_EQ(padded[15999], audio[15999]);
  EXPECT_EQ(padded[16000], 0.0f);
  // The second argument is the target length, so the same function also shortens.
  EXPECT_EQ(w::pad_or_trim(padded, 10).size(), 10u);

  const w::LogMel full = w::log_mel_spectrogram(padded, 128);
  EXPECT_EQ(full.n_frames, w::kChunkFrames);
  // Most of this input is exact silence, where a logarithm without a floor would give minus
  // infinity.
  for (float v : full.data) ASSERT_TRUE(std::isfinite(v));
}

TEST(WhisperMel, EdgeInputs) {
  EXPECT_THROW(w::mel_filters(64), std::invalid_argument);
  // 100 samples are less than one 160-sample step, so the result has no frames and nothing is
  // thrown.
  EXPECT_EQ(w::log_mel_spectrogram(std::vector<float>(100, 0.1f), 80).n_frames, 0);
  const w::LogMel silent = w::log_mel_spectrogram(std::vector<float>(1600, 0.0f), 80);
  EXPECT_EQ(silent.n_frames, 10);
  // The floor makes log10 equal -10, and the (x + 4) / 4 scaling turns that into -1.5.
  for (float v : silent.data) EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);  // log10 floor 1e-10
}

struct TokenizerFixture : ::testing::Test {
  w::Tokenizer tok = w::Tokenizer::from_file(kData + "whisper_tokenizer/tokenizer.json");
};

// With this vocabulary eot is 290, sot 291, "ru" 293, transcribe 295, no_timestamps 299, and
// timestamps start at 300. An unknown language gives nullopt rather than an exception.
TEST_F(TokenizerFixture, SpecialTokens) {
  EXPECT_EQ(tok.eot, 256 + 34);  // 256 bytes + 34 merged tokens, then the specials
  EXPECT_EQ(tok.sot, tok.eot + 1);
  EXPECT_EQ(tok.language_token("ru"), tok.sot + 2);
  EXPECT_EQ(tok.language_token("de"), std::nullopt);
  EXPECT_EQ(tok.language_codes(), (std::vector<std::string>{"en", "ru"}));
  EXPECT_EQ(tok.translate, tok.sot + 3);
  EXPECT_EQ(tok.transcribe, tok.sot + 4);
  EXPECT_EQ(tok.sot_prev, tok.sot + 6);
  EXPECT_EQ(tok.no_timestamps, tok.sot + 8);
  EXPECT_EQ(tok.timestamp_begin, tok.no_timestamps + 1);
}

TEST_F(TokenizerFixture, EncodeMatchesTheReferenceAndDecodeRoundTrips) {
  const auto cases = nlohmann::json::parse(core::read_file(kData + "whisper_tokenizer/cases.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    const auto ids = tok.encode(text);
    EXPECT_EQ(ids, c["ids"].get<std::vector<int>>()) << text;
    // Decoding must return the text byte for byte, leading spaces included.
    EXPECT_EQ(tok.decode(ids), text);
  }
  // A whole word merged into one token.
  EXPECT_EQ(tok.encode(" привет").size(), 1u);
  EXPECT_EQ(tok.decode(tok.encode(" привет")), " привет");
}

TEST_F(TokenizerFixture, DecodeSkipsSpecialsAndRepairsBrokenBytes) {
  std::vector<int> ids = {tok.sot, tok.language_token("ru").value(), tok.transcribe};
  for (int id : tok.encode(" мир")) ids.push_back(id);
  // Timestamp ids are dropped from the text just like the control tokens around it.
  ids.push_back(tok.timestamp_begin + 5);
  ids.push_back(tok.eot);
  EXPECT_EQ(tok.decode(ids), " мир");
  // Passing false keeps the special tokens and spells them out.
  EXPECT_EQ(tok.decode(std::vector<int>{tok.sot}, false), "<|startoftranscript|>");
  // The first byte of "п" alone (a token cut mid-character) decodes to U+FFFD.
  const std::vector<int> half = {0xD0};
  EXPECT_EQ(tok.decode(half), "\xEF\xBF\xBD");
  // Control-token spellings in a prompt stay plain text.
  const auto ids2 = tok.encode("<|endoftext|>");
  EXPECT_EQ(std::count(ids2.begin(), ids2.end(), tok.eot), 0);
  // Decoding skips specials by default, so the text survives only because it was encoded as
  // ordinary tokens.
  EXPECT_EQ(tok.decode(ids2), "<|endoftext|>");
}

TEST(WhisperTokenizer, LoadErrorsNameTheProblem) {
  EXPECT_THROW(w::Tokenizer::from_file("/nonexistent/tokenizer.json"), std::runtime_error);
  // Incomplete JSON must surface as std::runtime_error; nlohmann's own exceptions do not derive
  // from it and would fail this check.
  EXPECT_THROW(w::Tokenizer::from_json(R"({"model": {"vocab": {}}})"), std::runtime_error);
  try {
    // The structure is complete here but no special tokens are defined, so the message has to name
    // a missing one.
    w::Tokenizer::from_json(R"({"model": {"vocab": {"a": 0}, "merges": []}, "added_tokens": []})");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("<|endoftext|>"), std::string::npos) << e.what();
  }
}

TEST_F(TokenizerFixture, PromptSequence) {
  // Outer spaces are trimmed and a single one is put in front, so the first word is encoded as it
  // would be in mid-sentence.
  const auto prev = w::initial_prompt_tokens(tok, "  привет мир ");
  EXPECT_EQ(prev, tok.encode(" привет мир"));
  auto prompt = w::build_prompt(tok, prev, "ru", true);
  // The order is fixed: previous-text marker, previous tokens, sot, language, task, then
  // no_timestamps when the last argument is true.
  std::vector<int> expected = {tok.sot_prev};
  expected.insert(expected.end(), prev.begin(), prev.end());
  for (int t : {tok.sot, *tok.language_token("ru"), tok.transcribe, tok.no_timestamps}) expected.push_back(t);
  EXPECT_EQ(prompt, expected);
  EXPECT_EQ(w::build_prompt(tok, {}, "", false), (std::vector<int>{tok.sot, tok.transcribe}));
  const std::vector<int> many(500, 32);
  // The 500 tokens are cut to the limit. Around them stand one sot_prev and three tokens: sot,
  // language and transcribe. Only the length is checked, not which end is kept.
  EXPECT_EQ(w::build_prompt(tok, many, "en", false).size(), 1u + w::kMaxPromptTokens + 3u);
  // An empty prompt still gives the previous-text block (a single space token).
  EXPECT_EQ(w::initial_prompt_tokens(tok, "").size(), 1u);
}

TEST_F(TokenizerFixture, SegmentsFromTimestampTokens) {
  const int ts = tok.timestamp_begin;
  const auto hello = tok.encode(" привет");
  const auto world = tok.encode(" мир");
  auto seq = [&](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The window starts at 10 s and a timestamp step is 0.02 s, so ts + 25 means 10.5 s. A step
  // spans two mel frames, which is why ending on the pair ts + 40 advances by 80. A single final
  // timestamp, or no pair at all, advances by the whole window of 3000.
  struct Case {
    std::string name;
    std::vector<int> tokens;
    std::vector<std::string> texts;
    std::vector<std::pair<double, double>> times;
    int advance;
  } cases[] = {
      // <0.00> привет <0.50><0.50> мир <1.00>: two segments, the last timestamp is single.
      {"pairs", seq({{ts}, hello, {ts + 25, ts + 25}, world, {ts + 50}}),
       {" привет", " мир"}, {{10.0, 10.5}, {10.5, 11.0}}, 3000},
      // Ending with a pair: the next window starts at the last timestamp.
      {"pair end", seq({{ts}, hello, {ts + 25, ts + 30}, world, {ts + 40, ts + 40}}),
       {" привет", " мир"}, {{10.0, 10.5}, {10.6, 10.8}}, 80},
      {"no pair", seq({{ts}, hello, world, {ts + 40}}), {" привет мир"}, {{10.0, 10.8}}, 3000},
      {"no timestamps", seq({hello}), {" привет"}, {{10.0, 40.0}}, 3000},
      {"only timestamps", {ts, ts}, {}, {}, 3000},  // no progress: the whole window is skipped
      {"empty", {}, {}, {}, 3000},
  };
  for (const auto& c : cases) {
    const auto split = w::split_segments(tok, c.tokens, 10.0, w::kChunkFrames);
    // Asserted rather than expected, because the loop below indexes the segments by the number of
    // expected texts.
    ASSERT_EQ(split.segments.size(), c.texts.size()) << c.name;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(split.segments[i].text, c.texts[i]) << c.name;
      EXPECT_NEAR(split.segments[i].start_s, c.times[i].first, 1e-9) << c.name;
      EXPECT_NEAR(split.segments[i].end_s, c.times[i].second, 1e-9) << c.name;
    }
    EXPECT_EQ(split.seek_advance_frames, c.advance) << c.name;
  }
}

}  // namespace
