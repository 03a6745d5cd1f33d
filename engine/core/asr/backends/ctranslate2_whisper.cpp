// ctranslate2_whisper.cpp: the Whisper pipeline on CTranslate2's models::Whisper.
// Features, prompt tokens, timestamp segments and the tokenizer are the engine's own
// (whisper_mel, whisper_decode, whisper_tokenizer); only encoding/decoding is the library's.
// Long audio is read in 30 s windows, each starting where the previous one's last
// timestamp ended. CTranslate2 queues concurrent generate calls itself, so the studio and a
// dictation may share the model. Compiled only when CMake finds CTranslate2.
#include "core/asr/asr_whisper.hpp"

#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/asr/whisper/whisper_decode.hpp"
#include "core/asr/whisper/whisper_mel.hpp"
#include "core/asr/whisper/whisper_tokenizer.hpp"

#include <ctranslate2/devices.h>
#include <ctranslate2/models/whisper.h>
#include <ctranslate2/storage_view.h>
#include <ctranslate2/types.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace core {

namespace {

namespace fs = std::filesystem;
namespace w = core::whisper;

// Turns audio into text segments with CTranslate2. Ct2Runtime resolves a model name to a folder
// and builds a Ct2Model over it. A transcription computes one log-mel spectrogram for the whole
// audio, settles the language, then loops over windows: build the prompt, generate, split into
// segments, move seek on. The split decides both the text kept and where the next window begins,
// and the tokens of one window may feed the prompt of the next. Seek and prompt history are local
// to the call.
class Ct2Model final : public WhisperModel {
 public:
  Ct2Model(const std::string& folder, ctranslate2::Device device, ctranslate2::ComputeType compute_type)
      : model_(folder, device, compute_type),
        tokenizer_(w::Tokenizer::from_file(path_utf8(path_from_utf8(folder) / "tokenizer.json"))),
        n_mels_(static_cast<int>(model_.n_mels())) {}

  WhisperTranscription transcribe(AudioView audio, const WhisperOptions& options) override {
    WhisperTranscription out;
    out.duration_s = static_cast<double>(audio.size()) / w::kSampleRate;
    const w::LogMel mel = w::log_mel_spectrogram(audio, n_mels_, w::kChunkSamples);
    // The spectrogram carries one extra chunk of frames, taken off here so that seek runs over the
    // real audio only. With zero or fewer frames left, detection and the loop are both skipped and
    // no segments come back.
    const int content_frames = mel.n_frames - w::kChunkFrames;

    std::string language = options.language;
    if (language.empty() && content_frames > 0) language = detect_language(w::window(mel, 0));
    // A code the tokenizer has no token for is treated like an empty one: a multilingual model
    // goes on with an empty language, any other with en.
    if (language.empty() || !tokenizer_.language_token(language)) language = model_.is_multilingual() ? "" : "en";
    out.language = language;

    std::vector<int> previous;
    if (options.initial_prompt) previous = w::initial_prompt_tokens(tokenizer_, *options.initial_prompt);
    const bool condition = options.condition_on_previous_text.value_or(false);

    ctranslate2::models::WhisperOptions generate;
    // Clamped before the cast, since a negative beam size would become a huge size_t.
    generate.beam_size = static_cast<size_t>(std::max(1, options.beam_size));
    generate.max_length = w::kMaxTextTokens;
    generate.suppress_blank = true;
    generate.suppress_tokens = {-1};

    int seek = 0;
    while (seek < content_frames) {
      const int segment_frames = std::min(w::kChunkFrames, content_frames - seek);
      const double time_offset_s = static_cast<double>(seek) * w::kHopLength / w::kSampleRate;
      const w::LogMel window = w::window(mel, seek);
      const std::vector<int> prompt = w::build_prompt(tokenizer_, previous, language, false);

      ctranslate2::StorageView features({1, static_cast<ctranslate2::dim_t>(n_mels_),
                                         static_cast<ctranslate2::dim_t>(w::kChunkFrames)},
                                        window.data);
      std::vector<std::vector<size_t>> prompts(1, std::vector<size_t>(prompt.begin(), prompt.end()));
      auto futures = model_.generate(features, prompts, generate);
      const ctranslate2::models::WhisperGenerationResult result = futures.at(0).get();
      std::vector<int> ids;
      if (!result.sequences_ids.empty())
        for (size_t id : result.sequences_ids.front()) ids.push_back(static_cast<int>(id));

      const w::SegmentSplit split = w::split_segments(tokenizer_, ids, time_offset_s, segment_frames);
      std::vector<int> produced;
      for (const w::Segment& s : split.segments) {
        out.segments.push_back(s.text);
        // Ids from eot up are special tokens and timestamps; only text tokens go into the next
        // prompt.
        for (int t : s.tokens)
          if (t < tokenizer_.eot) produced.push_back(t);
      }
      // With conditioning, the initial prompt stays at the front and each window's tokens are
      // appended. Without it, previous is emptied after the first window, so the initial prompt
      // influences that window alone.
      if (condition) previous.insert(previous.end(), produced.begin(), produced.end());
      else previous.clear();
      // Progress depends on the split returning more than zero frames; a zero would repeat the
      // same window.
      seek += split.seek_advance_frames;
    }
    return out;
  }

 private:
  std::string detect_language(const w::LogMel& first_window) {
    if (!model_.is_multilingual()) return "en";
    ctranslate2::StorageView features({1, static_cast<ctranslate2::dim_t>(n_mels_),
                                       static_cast<ctranslate2::dim_t>(w::kChunkFrames)},
                                      first_window.data);
    auto futures = model_.detect_language(features);
    const auto ranked = futures.at(0).get();
    if (ranked.empty()) return {};
    std::string token = ranked.front().first;  // "<|ru|>"
    // Cuts two characters from each end: the example token has 6, so substr(2, 2) gives ru.
    if (token.size() > 4) token = token.substr(2, token.size() - 4);
    return token;
  }

  // Must stay declared before n_mels_, whose initialiser reads it.
  ctranslate2::models::Whisper model_;
  w::Tokenizer tokenizer_;
  int n_mels_;
};

class Ct2Runtime final : public WhisperRuntime {
 public:
  std::shared_ptr<WhisperModel> create(const std::string& model, const WhisperLoadOptions& options) override {
    // Models come as folders (provisioned from the mirror, or under download_root by name);
    // this build does not fetch from the model hub itself.
    std::string folder = model;
    std::error_code ec;
    if (!fs::is_directory(path_from_utf8(folder), ec) && options.download_root) {
      const fs::path candidate = path_from_utf8(*options.download_root) / path_from_utf8(model);
      // folder changes only when the candidate exists, so the error below names the model as it
      // was asked for. The ec overload makes a path that cannot be examined count as no directory
      // instead of throwing.
      if (fs::is_directory(candidate, ec)) folder = path_utf8(candidate);
    }
    if (!fs::is_directory(path_from_utf8(folder), ec))
      throw std::runtime_error("каталог модели не найден: " + text::repr(folder) +
                               " (загрузка модели по имени в этой сборке не поддерживается)");
    return std::make_shared<Ct2Model>(folder, ctranslate2::str_to_device(options.device),
                                      ctranslate2::str_to_compute_type(options.compute_type));
  }
};

}  // namespace

bool ctranslate2_in_build() { return true; }

// missing_ctranslate2.cpp defines the same two functions, so a build can link only one of the two
// sources.
std::shared_ptr<WhisperRuntime> load_whisper_runtime() { return std::make_shared<Ct2Runtime>(); }

}  // namespace core
