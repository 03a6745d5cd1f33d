// asr_whisper.cpp: load, warm-up and recognition steps of the Whisper backend.
#include "core/asr/asr_whisper.hpp"

#include "core/asr/asr_cuda.hpp"
#include "core/asr/detail/asr_detail.hpp"
#include "base/log.hpp"

namespace core {

namespace {

// Loads a Whisper model and runs dictation audio through it. load goes from the loader to a
// runtime and from the runtime to a model, which it keeps in model_ for warm and transcribe;
// before that, warm returns false and transcribe throws ASRError. Errors from the library are
// wrapped in ASRError with the original exception attached. The configuration is read afresh on
// each call, so it must outlive the backend.
auto& _log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

}  // namespace

WhisperBackend::WhisperBackend(const AsrCfg& cfg, std::string model_path,
                               WhisperRuntimeLoader runtime, std::function<void()> prepare_cuda)
    : cfg_(cfg), model_path_(std::move(model_path)), runtime_loader_(std::move(runtime)),
      prepare_cuda_(std::move(prepare_cuda)) {
  // An empty function is replaced here, so load can call prepare_cuda_ without testing it.
  if (!prepare_cuda_) prepare_cuda_ = [] { detail::_add_cuda_dll_directories(); };
}

void WhisperBackend::load() {
  // Has to come before the loader runs, so that the CUDA folders are in place when the library is
  // bound. Any device but exactly "cpu" takes this step.
  if (cfg_.device != "cpu") prepare_cuda_();

  std::shared_ptr<WhisperRuntime> runtime;
  try {
    runtime = runtime_loader_();
    if (!runtime) throw AsrLibraryMissing("CTranslate2 недоступна");
  } catch (const std::exception& e) {
    throw ASRError("Не удалось подключить библиотеку распознавания Whisper (" +
                       detail::error_type_name(e) + ": " + e.what() +
                       ") — в установке или собранном движке не хватает зависимости",
                   std::current_exception());
  }

  const detail::Stopwatch watch;
  WhisperLoadOptions options;
  options.device = cfg_.device;
  options.compute_type = cfg_.compute_type;
  // Left unset when empty, so the runtime can tell "not configured" from a real folder.
  if (!cfg_.download_root.empty()) options.download_root = cfg_.download_root;
  const std::string model = model_path_.empty() ? cfg_.model : model_path_;

  std::shared_ptr<WhisperModel> created;
  try {
    created = runtime->create(model, options);
    if (!created) throw std::runtime_error("модель не создана");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // The library's text goes whole: the error's kind is read from it.
    throw ASRError("Не удалось загрузить модель '" + model + "': " + detail::error_text(error), error);
  }
  // Replaced only after a successful build: a failed reload leaves the earlier model in use.
  // Holders of whisper_model() keep the old model alive through their own pointer.
  model_ = std::move(created);
  _log().info("asr: модель %s загружена на %s/%s за %.1f c", model, options.device,
              options.compute_type, watch.seconds());
}

bool WhisperBackend::warm() {
  try {
    if (!model_) throw std::runtime_error("модель не загружена");
    const std::vector<float> tone = warm_tone();
    WhisperOptions options;
    options.language = cfg_.language;
    // A voice filter could discard the tone as non-speech, and the model would then not run at
    // all.
    options.vad_filter = false;
    // A beam of one keeps the warm-up short; its result is thrown away.
    options.beam_size = 1;
    const detail::Stopwatch watch;
    model_->transcribe(tone, options);
    _log().info("asr: прогрев GPU-ядер за %.1f c", watch.seconds());
    return true;
  } catch (...) {
    _log().debug("asr: прогрев пропущен: %s", detail::error_text(std::current_exception()));
    return false;
  }
}

TranscribeResult WhisperBackend::transcribe(AudioView audio, const std::optional<std::string>& prompt) {
  WhisperOptions options;
  options.language = cfg_.language;
  options.vad_filter = cfg_.vad_filter;
  options.beam_size = cfg_.beam_size;
  options.initial_prompt = prompt;
  options.condition_on_previous_text = cfg_.condition_on_previous_text;

  const detail::Stopwatch watch;
  WhisperTranscription out;
  try {
    // Inside the try, so a call before load is reported as an ASRError like other failures.
    if (!model_) throw std::runtime_error("модель не загружена");
    out = model_->transcribe(audio, options);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    throw ASRError("Ошибка распознавания: " + detail::error_text(error), error);
  }
  const double latency_ms = watch.seconds() * 1000.0;
  // Language and duration are those the pipeline reported, not the configured ones. The latency
  // was taken before this step and leaves it out.
  return detail::_finalize(out.segments, cfg_, latency_ms, out.language, out.duration_s);
}

}  // namespace core
