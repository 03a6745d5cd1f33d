// asr_whisper_cpp.cpp: GGML file choice, load, warm-up and segment recognition.
#include "core/asr/asr_whisper_cpp.hpp"

#include "core/asr/detail/asr_detail.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <filesystem>

namespace core {

namespace fs = std::filesystem;

namespace {

auto& _log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

}  // namespace

std::string _choose_ggml_model(const std::string& model_arg) {
  std::error_code ec;
  const fs::path folder = detail::utf8_path(model_arg);
  if (!fs::is_directory(folder, ec)) return model_arg;
  std::vector<std::string> bins, preferred;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = detail::path_text(entry.path().filename());
    const std::string lname = text::lower(name);
    if (!text::ends_with(lname, ".bin")) continue;
    bins.push_back(name);
    if (text::starts_with(lname, "ggml-")) preferred.push_back(name);
  }
  std::sort(bins.begin(), bins.end());
  std::sort(preferred.begin(), preferred.end());
  if (!preferred.empty()) return detail::path_text(folder / detail::utf8_path(preferred.front()));
  if (!bins.empty()) return detail::path_text(folder / detail::utf8_path(bins.front()));
  return model_arg;
}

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

  const std::string model = _choose_ggml_model(model_path_.empty() ? cfg_.model : model_path_);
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
  return _finalize(parts, cfg_, latency_ms, cfg_.language);
}

}  // namespace core
