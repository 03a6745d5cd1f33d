// whisper_cpp.cpp: the whisper.cpp library seam (whisper.h). Each transcription runs on a
// state of its own, so the studio and a dictation may share the loaded context.
// Compiled only when CMake finds whisper.cpp.
#include "core/asr/asr_whisper_cpp.hpp"

#include <whisper.h>

#include <stdexcept>

namespace core {

namespace {

class CppModel final : public WhisperCppModel {
 public:
  CppModel(whisper_context* ctx, WhisperCppParams params) : ctx_(ctx), params_(params) {}
  ~CppModel() override { whisper_free(ctx_); }
  CppModel(const CppModel&) = delete;
  CppModel& operator=(const CppModel&) = delete;

  std::vector<std::string> transcribe(AudioView samples, const WhisperCppOptions& options) override {
    struct StateDeleter {
      void operator()(whisper_state* s) const { whisper_free_state(s); }
    };
    std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(ctx_));
    if (!state) throw std::runtime_error("whisper.cpp: состояние не создано");

    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_realtime = params_.print_realtime;
    p.print_progress = params_.print_progress;
    p.print_timestamps = false;
    p.print_special = false;
    if (params_.n_threads) p.n_threads = *params_.n_threads;
    if (options.language) p.language = options.language->c_str();
    if (options.initial_prompt) p.initial_prompt = options.initial_prompt->c_str();

    const int rc = whisper_full_with_state(ctx_, state.get(), p, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) throw std::runtime_error("whisper_full вернул " + std::to_string(rc));
    std::vector<std::string> segments;
    const int n = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
      segments.emplace_back(text ? text : "");
    }
    return segments;
  }

 private:
  whisper_context* ctx_;
  WhisperCppParams params_;
};

class CppRuntime final : public WhisperCppRuntime {
 public:
  std::shared_ptr<WhisperCppModel> load(const std::string& model, const WhisperCppParams& params) override {
    whisper_context_params cp = whisper_context_default_params();
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    if (ctx == nullptr) throw std::runtime_error("whisper_init_from_file_with_params не открыл модель");
    return std::make_shared<CppModel>(ctx, params);
  }
};

}  // namespace

std::shared_ptr<WhisperCppRuntime> load_whisper_cpp_runtime() { return std::make_shared<CppRuntime>(); }

}  // namespace core
