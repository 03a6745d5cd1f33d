// asr_whisper_cpp.cpp: GGML file choice, load, warm-up and segment recognition.
#include "core/asr/asr_whisper_cpp.hpp"

#include "base/u8path.hpp"
#include "core/asr/detail/asr_detail.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <filesystem>

namespace core {

namespace fs = std::filesystem;

namespace {

// Recognises speech through an interface over whisper.cpp, either one utterance at a time or as a
// stream over a file. load() obtains the runtime, picks a GGML file and stores the model; it has
// to succeed before recognition can work, and warm() may then run one throwaway pass. transcribe()
// gives the whole audio to the model at once and hands the texts to _finalize.
// transcribe_samples() instead returns a WindowStream that shares the model and works lazily, one
// window at a time, as next() is called.
auto& _log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

/// The stream over one file: windows of kWhisperWindowS recognised on demand.
class WindowStream final : public TimedSegmentStream {
 public:
  WindowStream(std::shared_ptr<WhisperCppModel> model, std::vector<float> samples, const FileTranscribeOptions& o)
      : model_(std::move(model)), samples_(std::move(samples)) {
    opt_.language = o.language;
    opt_.beam_size = o.beam_size;
    opt_.token_timestamps = o.word_timestamps;
    opt_.no_context = !o.condition_on_previous_text;
    if (o.language) language_ = *o.language;
  }

  // A window can yield no segments, so this keeps recognising until something is queued or the
  // samples run out; empty input gives nullopt straight away. If the model throws, seek_ has not
  // moved yet, so another call tries the same window again.
  std::optional<TimedSegment> next() override {
    while (ready_.empty() && seek_ < samples_.size()) window();
    if (ready_.empty()) return std::nullopt;
    TimedSegment s = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return s;
  }
  double duration_s() const override { return static_cast<double>(samples_.size()) / kFileSampleRate; }
  std::string language() const override { return language_; }

 private:
  void window() {
    const auto window = static_cast<std::size_t>(kWhisperWindowS * kFileSampleRate);
    const std::size_t n = std::min(window, samples_.size() - seek_);
    const bool last = seek_ + n >= samples_.size();
    WhisperCppTimed got = model_->transcribe_timed(AudioView(samples_.data() + seek_, n), opt_);
    // opt_.language is not filled in from the result: without a given language each window detects
    // its own, and only the first code found is reported.
    if (language_.empty()) language_ = got.language;
    // The last segment of a full window may be cut by its edge: it is recognised again at
    // the start of the next window.
    if (!last && got.segments.size() > 1) got.segments.pop_back();
    const double offset = static_cast<double>(seek_) / kFileSampleRate;
    std::size_t advance = n;
    if (!last && !got.segments.empty()) {
      const double end = got.segments.back().end;
      const auto step = static_cast<std::size_t>(end * kFileSampleRate);
      // With seek_ at 60 s and the last kept segment ending at 27.5 s, the next window starts at
      // 87.5 s. An end at or past the window's edge leaves advance at n, so the next one starts at
      // 90 s.
      if (step > static_cast<std::size_t>(kFileSampleRate) && step < n) advance = step;  // at least 1 s on
    }
    // A model may name times past the audio it was given; they are kept within the window.
    const double span = static_cast<double>(n) / kFileSampleRate;
    auto place = [offset, span](double t) { return offset + std::clamp(t, 0.0, span); };
    for (TimedSegment& s : got.segments) {
      s.start = place(s.start);
      s.end = place(s.end);
      for (TimedWord& w : s.words) {
        w.start = place(w.start);
        w.end = place(w.end);
      }
      ready_.push_back(std::move(s));
    }
    seek_ += advance;
  }

  // Shared ownership lets a stream go on after the backend has loaded another model or been
  // destroyed.
  std::shared_ptr<WhisperCppModel> model_;
  std::vector<float> samples_;
  WhisperCppTimedOptions opt_;
  std::string language_;
  std::size_t seek_ = 0;
  std::vector<TimedSegment> ready_;
};

}  // namespace

// Having a default body lets a model supply only transcribe(). With such a model
// transcribe_samples() still succeeds, and the error comes out of the first next() that has
// samples to read.
WhisperCppTimed WhisperCppModel::transcribe_timed(AudioView, const WhisperCppTimedOptions&) {
  throw std::runtime_error("эта модель whisper.cpp не отдаёт время сегментов");
}

namespace detail {

// A path that is not a folder comes back unchanged, even if nothing exists there, which leaves the
// error to the load. In a folder, names starting with ggml- win over other .bin files: from a.bin,
// ggml-small.bin and ggml-base.bin the result is ggml-base.bin. A folder without .bin files is
// returned as it is.
std::string _choose_ggml_model(const std::string& model_arg) {
  std::error_code ec;
  const fs::path folder = core::path_from_utf8(model_arg);
  if (!fs::is_directory(folder, ec)) return model_arg;
  std::vector<std::string> bins, preferred;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = core::path_utf8(entry.path().filename());
    const std::string lname = text::lower(name);
    if (!text::ends_with(lname, ".bin")) continue;
    bins.push_back(name);
    if (text::starts_with(lname, "ggml-")) preferred.push_back(name);
  }
  // Directory iteration has no defined order; sorting makes the choice repeatable.
  std::sort(bins.begin(), bins.end());
  std::sort(preferred.begin(), preferred.end());
  if (!preferred.empty()) return core::path_utf8(folder / core::path_from_utf8(preferred.front()));
  if (!bins.empty()) return core::path_utf8(folder / core::path_from_utf8(bins.front()));
  return model_arg;
}

}  // namespace detail

// cfg is held by reference, so it must outlive the backend. The loader is only stored here and
// runs in load().
WhisperCppBackend::WhisperCppBackend(const AsrCfg& cfg, std::string model_path,
                                     WhisperCppRuntimeLoader runtime)
    : cfg_(cfg), model_path_(std::move(model_path)), runtime_loader_(std::move(runtime)) {}

void WhisperCppBackend::load() {
  std::shared_ptr<WhisperCppRuntime> runtime;
  try {
    runtime = runtime_loader_();
    if (!runtime) throw AsrLibraryMissing("whisper.cpp недоступна");
  } catch (const std::exception& e) {
    throw ASRError("Не удалось подключить библиотеку whisper.cpp (" + detail::error_type_name(e) +
                       ": " + e.what() +
                       ") — на macOS установи whisper.cpp (brew install whisper-cpp) и пересобери движок",
                   std::current_exception());
  }

  const std::string model = detail::_choose_ggml_model(model_path_.empty() ? cfg_.model : model_path_);
  WhisperCppParams params;
  if (cfg_.n_threads > 0) params.n_threads = cfg_.n_threads;

  const detail::Stopwatch watch;
  std::shared_ptr<WhisperCppModel> loaded;
  try {
    loaded = runtime->load(model, params);
    if (!loaded) throw std::runtime_error("модель не создана");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    throw ASRError("Не удалось загрузить GGML-модель " + text::repr(model) + ": " +
                       detail::error_text(error),
                   error);
  }
  // Assigned only once loading has succeeded, so a failed reload leaves the earlier model in use.
  model_ = std::move(loaded);
  _log().info("asr: whisper.cpp модель %s загружена за %.1f c", model, watch.seconds());
}

bool WhisperCppBackend::warm() {
  try {
    if (!model_) throw std::runtime_error("модель не загружена");
    const std::vector<float> tone = warm_tone();
    WhisperCppOptions options;
    options.language = cfg_.language.empty() ? std::string("auto") : cfg_.language;
    const detail::Stopwatch watch;
    model_->transcribe(tone, options);
    _log().info("asr: прогрев whisper.cpp за %.1f c", watch.seconds());
    return true;
  } catch (...) {
    _log().debug("asr: прогрев whisper.cpp пропущен: %s", detail::error_text(std::current_exception()));
    return false;
  }
}

TranscribeResult WhisperCppBackend::transcribe(AudioView audio, const std::optional<std::string>& prompt) {
  WhisperCppOptions options;
  if (!cfg_.language.empty()) options.language = cfg_.language;
  if (prompt && !prompt->empty()) options.initial_prompt = *prompt;

  const detail::Stopwatch watch;
  std::vector<std::string> parts;
  try {
    if (!model_) throw std::runtime_error("модель не загружена");
    parts = model_->transcribe(audio, options);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    throw ASRError("Ошибка распознавания (whisper.cpp): " + detail::error_text(error), error);
  }
  const double latency_ms = watch.seconds() * 1000.0;
  // The configured language is passed on, because the model's transcribe() returns texts without a
  // detected code.
  return detail::_finalize(parts, cfg_, latency_ms, cfg_.language);
}

}  // namespace core

namespace core {

std::unique_ptr<TimedSegmentStream> WhisperCppBackend::transcribe_samples(std::vector<float> samples,
                                                                          const FileTranscribeOptions& options) {
  if (!model_) throw std::runtime_error("модель не загружена");
  if (options.vad_filter) _log().debug("asr: vad_filter недоступен в whisper.cpp — распознаю весь файл");
  return std::make_unique<WindowStream>(model_, std::move(samples), options);
}

}  // namespace core
