// sherpa_onnx.cpp: the transducer library seam on sherpa-onnx's C API (offline recogniser,
// one stream per utterance). Compiled only when CMake finds sherpa-onnx.
#include "core/asr/asr_sherpa.hpp"

#include <sherpa-onnx/c-api/c-api.h>

#include <cstring>
#include <stdexcept>

namespace core {

namespace {

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* s) const { SherpaOnnxDestroyOfflineStream(s); }
};
struct ResultDeleter {
  void operator()(const SherpaOnnxOfflineRecognizerResult* r) const { SherpaOnnxDestroyOfflineRecognizerResult(r); }
};

class OnnxRecognizer final : public SherpaRecognizer {
 public:
  explicit OnnxRecognizer(const SherpaOnnxOfflineRecognizer* handle) : handle_(handle) {}
  ~OnnxRecognizer() override { SherpaOnnxDestroyOfflineRecognizer(handle_); }
  OnnxRecognizer(const OnnxRecognizer&) = delete;
  OnnxRecognizer& operator=(const OnnxRecognizer&) = delete;

  std::string decode(AudioView samples, int sample_rate) override {
    std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(SherpaOnnxCreateOfflineStream(handle_));
    if (!stream) throw std::runtime_error("sherpa-onnx: поток не создан");
    SherpaOnnxAcceptWaveformOffline(stream.get(), sample_rate, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(handle_, stream.get());
    std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDeleter> result(
        SherpaOnnxGetOfflineStreamResult(stream.get()));
    if (!result || result->text == nullptr) return {};
    return result->text;
  }

 private:
  const SherpaOnnxOfflineRecognizer* handle_;
};

class OnnxRuntime final : public SherpaRuntime {
 public:
  std::shared_ptr<SherpaRecognizer> create(const SherpaModelConfig& c) override {
    // Zero means "sherpa-onnx's default" for every setting not given here.
    SherpaOnnxOfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);
    config.model_config.transducer.encoder = c.encoder.c_str();
    config.model_config.transducer.decoder = c.decoder.c_str();
    config.model_config.transducer.joiner = c.joiner.c_str();
    config.model_config.tokens = c.tokens.c_str();
    config.model_config.num_threads = c.num_threads;
    config.model_config.provider = c.provider.c_str();
    if (!c.model_type.empty()) config.model_config.model_type = c.model_type.c_str();
    config.decoding_method = c.decoding_method.c_str();
    const SherpaOnnxOfflineRecognizer* handle = SherpaOnnxCreateOfflineRecognizer(&config);
    if (handle == nullptr)
      throw std::runtime_error("SherpaOnnxCreateOfflineRecognizer не создал распознаватель (provider=" + c.provider + ")");
    return std::make_shared<OnnxRecognizer>(handle);
  }
};

}  // namespace

bool sherpa_onnx_in_build() { return true; }

std::shared_ptr<SherpaRuntime> load_sherpa_runtime() { return std::make_shared<OnnxRuntime>(); }

}  // namespace core
