// asr_sherpa.cpp: model-file discovery, provider choice with a CPU retry, and the
// transducer's single-utterance recognition.
#include "core/asr/asr_sherpa.hpp"

#include "base/u8path.hpp"
#include "core/asr/detail/asr_detail.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <filesystem>

namespace core {

namespace fs = std::filesystem;

namespace {

// Finds a transducer's files in a folder, builds a recogniser on the preferred provider or else
// the CPU, and runs it over dictation audio or whole recordings. load must succeed before
// recognition, as it fills recognizer_; without it warm returns false, transcribe throws ASRError
// and transcribe_samples throws std::runtime_error. transcribe decodes its audio in one call,
// while transcribe_samples returns a stream that decodes a window at a time as next is called. The
// stream shares ownership of the recogniser, so it can outlive the backend.
auto& _log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

bool _contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Among the candidates of one role: the first quantised one by code point, else the first.
std::string pick(std::vector<std::string> xs) {
  // Directories are listed in no fixed order, so sorting makes the choice the same on every load.
  std::sort(xs.begin(), xs.end());
  for (const auto& x : xs)
    if (_contains(text::lower(x), "int8")) return x;
  return xs.empty() ? std::string() : xs.front();
}

// The windows of one recording, recognised as segments are asked for.
class SherpaFileStream final : public TimedSegmentStream {
 public:
  SherpaFileStream(std::shared_ptr<SherpaRecognizer> recognizer, std::vector<float> samples, bool words,
                   std::string language)
      : recognizer_(std::move(recognizer)), samples_(std::move(samples)), words_(words),
        language_(std::move(language)) {}

  std::optional<TimedSegment> next() override {
    const auto window = static_cast<std::size_t>(kSherpaFileWindowS * kFileSampleRate);
    // Loops past windows without text until one yields a segment. A 70-second recording is cut
    // into 0-30, 30-60 and 60-70; if the middle one is silent, the second call returns the third
    // window with its true times.
    while (pos_ < samples_.size()) {
      const std::size_t from = pos_;
      const std::size_t n = std::min(window, samples_.size() - from);
      // Advanced before decoding, so if decode_timed throws, another call to next goes on with the
      // following window instead of repeating this one.
      pos_ += n;
      const double start_s = static_cast<double>(from) / kFileSampleRate;
      const double end_s = static_cast<double>(from + n) / kFileSampleRate;
      SherpaDecoded d = recognizer_->decode_timed(AudioView(samples_.data() + from, n), kFileSampleRate);
      std::string text = text::strip(d.text);
      if (text.empty()) continue;
      TimedSegment seg;
      // Token times count from the start of the window: a first token at 1.2 in the second window
      // gives 31.2. The clamp keeps the start inside the window, and without token times the
      // window's own start is used.
      seg.start = start_s + (d.starts_s.empty() ? 0.0 : std::clamp(d.starts_s.front(), 0.0, end_s - start_s));
      seg.end = end_s;
      seg.text = std::move(text);
      if (words_) seg.words = _words(d, start_s, seg.end);
      return seg;
    }
    return std::nullopt;
  }
  double duration_s() const override { return static_cast<double>(samples_.size()) / kFileSampleRate; }
  std::string language() const override { return language_; }

 private:
  // A word is a token that starts with a space and the tokens after it that do not; it lasts
  // until the next word starts, the last one until the window ends.
  static std::vector<TimedWord> _words(const SherpaDecoded& d, double offset_s, double end_s) {
    // With offset 30 and end 60, the tokens " he" at 0.5, "llo" at 0.7 and " you" at 1.1 become
    // "hello" from 30.5 to 31.1 and "you" from 31.1 to 60.
    std::vector<TimedWord> words;
    // Tokens without a start time are left out; a recogniser that gives no times yields no words.
    const std::size_t n = std::min(d.tokens.size(), d.starts_s.size());
    for (std::size_t i = 0; i < n; ++i) {
      const double at = std::min(offset_s + std::max(d.starts_s[i], 0.0), end_s);
      // The first token opens a word even without a leading space, so words.back() below always
      // exists.
      if (words.empty() || (!d.tokens[i].empty() && d.tokens[i].front() == ' ')) {
        // The max keeps a word from ending before it starts when token times run backwards.
        if (!words.empty()) words.back().end = std::max(words.back().start, at);
        words.push_back({at, end_s, {}});
      }
      words.back().word += d.tokens[i];
    }
    for (TimedWord& w : words) w.word = text::strip(w.word);
    // A token of nothing but spaces leaves an empty word. It is removed only now, after its start
    // has served as the end of the word before.
    std::erase_if(words, [](const TimedWord& w) { return w.word.empty(); });
    return words;
  }

  std::shared_ptr<SherpaRecognizer> recognizer_;
  // Owned by the stream, because the views passed to the recogniser point into it.
  std::vector<float> samples_;
  bool words_;
  std::string language_;
  std::size_t pos_ = 0;
};

}  // namespace

// Only stores its arguments; the library is not touched until load. cfg_ is a reference, so the
// configuration must outlive the backend, and changes to it are seen by later calls.
SherpaBackend::SherpaBackend(const AsrCfg& cfg, std::string model_path, AsrHost host,
                             SherpaRuntimeLoader runtime)
    : cfg_(cfg), model_path_(std::move(model_path)), host_(std::move(host)),
      runtime_loader_(std::move(runtime)) {}

std::string SherpaBackend::_sherpa_provider() const {
  const std::string wanted = text::lower(cfg_.sherpa_provider.empty() ? "auto" : cfg_.sherpa_provider);
  // Any other value, "auto" or a misspelt name alike, falls through to the choice by machine.
  if (wanted == "cpu" || wanted == "coreml" || wanted == "cuda") return wanted;
  if (host_.is_macos) {
    // The host may supply no machine function; the empty name then leads to "cpu".
    const std::string arch = host_.machine ? host_.machine() : std::string();
    if (arch == "arm64" || arch == "aarch64") return "coreml";
  }
  return "cpu";
}

std::map<std::string, std::string> SherpaBackend::_find_sherpa_files(const std::string& base) {
  std::vector<std::string> encoders, decoders, joiners, tokens;
  for (const fs::directory_entry& entry : fs::directory_iterator(path_from_utf8(base))) {
    const std::string name = path_utf8(entry.path().filename());
    const std::string lname = text::lower(name);
    const std::string full = path_utf8(entry.path());
    const bool onnx = text::ends_with(lname, ".onnx");
    // The first match wins, so an .onnx name holding both "encoder" and "decoder" counts as an
    // encoder. The tokens file must match its whole name, in any letter case.
    if (lname == "tokens.txt") tokens.push_back(full);
    else if (onnx && _contains(lname, "encoder")) encoders.push_back(full);
    else if (onnx && _contains(lname, "decoder")) decoders.push_back(full);
    else if (onnx && _contains(lname, "joiner")) joiners.push_back(full);
  }
  std::sort(tokens.begin(), tokens.end());
  // All four keys are present even when a role has no file, which lets load use at() and test for
  // empty text.
  return {{"encoder", pick(std::move(encoders))},
          {"decoder", pick(std::move(decoders))},
          {"joiner", pick(std::move(joiners))},
          {"tokens", tokens.empty() ? std::string() : tokens.front()}};
}

std::map<std::string, std::string> detail::SherpaBackendPeer::_find_sherpa_files(const std::string& base) {
  return SherpaBackend::_find_sherpa_files(base);
}

void SherpaBackend::load() {
  std::shared_ptr<SherpaRuntime> runtime;
  try {
    runtime = runtime_loader_();
    // Thrown inside the try so that a null runtime gets the same message as a loader that throws.
    if (!runtime) throw AsrLibraryMissing("sherpa-onnx недоступна");
  } catch (const std::exception& e) {
    throw ASRError("Не удалось подключить библиотеку распознавания sherpa-onnx (" +
                       detail::error_type_name(e) + ": " + e.what() +
                       ") — установи sherpa-onnx с ONNX Runtime и пересобери движок",
                   std::current_exception());
  }

  const std::string folder = model_path_.empty() ? cfg_.model : model_path_;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined
  // is reported as a missing folder.
  if (!fs::is_directory(path_from_utf8(folder), ec))
    throw ASRError("sherpa: каталог модели не найден: " + text::repr(folder) +
                   " (нужны encoder/decoder/joiner *.onnx + tokens.txt)");

  const auto files = _find_sherpa_files(folder);
  std::vector<std::string> missing;
  // Gathers all the missing roles first, so one error names them together.
  for (const char* role : {"encoder", "decoder", "joiner", "tokens"})
    if (files.at(role).empty()) missing.emplace_back(role);
  if (!missing.empty())
    throw ASRError("sherpa: в " + folder + " не хватает файлов: " + text::join(missing, ", "));

  SherpaModelConfig config;
  config.encoder = files.at("encoder");
  config.decoder = files.at("decoder");
  config.joiner = files.at("joiner");
  config.tokens = files.at("tokens");
  config.num_threads = cfg_.n_threads != 0 ? cfg_.n_threads : 2;
  if (!cfg_.sherpa_model_type.empty()) {
    config.model_type = cfg_.sherpa_model_type;
  } else {
    // The whole path is searched, not just its last part: a folder "v2" inside "parakeet" also
    // selects nemo_transducer. An explicit sherpa_model_type skips this guess.
    const std::string lfolder = text::lower(folder);
    if (_contains(lfolder, "parakeet") || _contains(lfolder, "nemo")) config.model_type = "nemo_transducer";
  }

  const std::string preferred = _sherpa_provider();
  // "cuda" gives the attempts cuda, cpu; "cpu" gives a single attempt, so a failed CPU build is
  // not tried twice.
  std::vector<std::string> providers{preferred};
  if (preferred != "cpu") providers.emplace_back("cpu");

  const detail::Stopwatch watch;
  std::exception_ptr last_error;
  for (const std::string& provider : providers) {
    config.provider = provider;
    try {
      std::shared_ptr<SherpaRecognizer> built = runtime->create(config);
      if (!built) throw std::runtime_error("распознаватель не создан");
      // The recogniser and its provider name are set together, and only after a successful build,
      // so provider() does not name a failed attempt.
      recognizer_ = std::move(built);
      provider_ = provider;
      break;
    } catch (...) {
      last_error = std::current_exception();
      _log().warning("sherpa: provider=%s не поднялся (%s)", provider, detail::error_text(last_error));
    }
  }
  // last_error holds the CPU attempt's failure, as the CPU comes last in the list; a failure of
  // the preferred provider before it is found only in the log.
  if (!recognizer_)
    throw ASRError("sherpa: не удалось создать распознаватель: " + detail::error_text(last_error),
                   last_error);
  _log().info("asr: sherpa(%s, model_type=%s) модель %s загружена за %.1f c", provider_,
              config.model_type.empty() ? std::string("transducer") : config.model_type, folder,
              watch.seconds());
}

bool SherpaBackend::warm() {
  try {
    if (!recognizer_) throw std::runtime_error("модель не загружена");
    // kSampleRate samples make one second of silence.
    const std::vector<float> silence(kSampleRate, 0.0f);
    const detail::Stopwatch watch;
    recognizer_->decode(silence, kSampleRate);
    _log().info("asr: прогрев sherpa за %.1f c", watch.seconds());
    return true;
  } catch (...) {
    // Warm-up is optional, so a failure, a missing model included, goes to the debug log and comes
    // back as false.
    _log().debug("asr: прогрев sherpa пропущен: %s", detail::error_text(std::current_exception()));
    return false;
  }
}

TranscribeResult SherpaBackend::transcribe(AudioView audio, const std::optional<std::string>&) {
  const detail::Stopwatch watch;
  std::string text;
  try {
    // Thrown inside the try so that the caller gets an ASRError here too.
    if (!recognizer_) throw std::runtime_error("модель не загружена");
    text = recognizer_->decode(audio, kSampleRate);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    throw ASRError("Ошибка распознавания (sherpa): " + detail::error_text(error), error);
  }
  const double latency_ms = watch.seconds() * 1000.0;
  // The recogniser reports neither language nor duration, so the configured language and 0.0 stand
  // in, and the whole text goes in as one segment. The latency covers decoding only.
  return detail::_finalize({text}, cfg_, latency_ms, cfg_.language, 0.0, /*drop_segments=*/false);
}

}  // namespace core

namespace core {

std::unique_ptr<TimedSegmentStream> SherpaBackend::transcribe_samples(std::vector<float> samples,
                                                                      const FileTranscribeOptions& options) {
  if (!recognizer_) throw std::runtime_error("модель не загружена");
  std::string language = options.language ? *options.language : cfg_.language;
  // Nothing is decoded yet: a recognition failure comes out of the stream's next(), not out of
  // this call.
  return std::make_unique<SherpaFileStream>(recognizer_, std::move(samples), options.word_timestamps,
                                            std::move(language));
}

}  // namespace core
