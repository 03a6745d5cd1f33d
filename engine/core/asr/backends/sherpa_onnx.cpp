// sherpa_onnx.cpp: the transducer library seam on sherpa-onnx's C interface (offline
// recogniser, one stream per utterance), bound from beside the program at the first load.
#include "core/asr/asr_sherpa.hpp"

#include <cstring>
#include <stdexcept>

#include "base/sherpa_onnx_api.hpp"

namespace core {

namespace {

// The library reports a model it cannot read by letting ONNX Runtime's exception out of its C
// functions; anything it throws becomes an ordinary error here.
template <typename Fn>
auto guarded(const char* what, Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  } catch (...) {
    throw std::runtime_error(std::string("sherpa-onnx: ") + what + " — неизвестная ошибка библиотеки");
  }
}

class OnnxRecognizer final : public SherpaRecognizer {
 public:
  OnnxRecognizer(const sherpa::Api& api, const sherpa::OfflineRecognizer* handle) : api_(api), handle_(handle) {}
  ~OnnxRecognizer() override { api_.DestroyOfflineRecognizer(handle_); }
  OnnxRecognizer(const OnnxRecognizer&) = delete;
  OnnxRecognizer& operator=(const OnnxRecognizer&) = delete;

  std::string decode(AudioView samples, int sample_rate) override { return decode_timed(samples, sample_rate).text; }

  SherpaDecoded decode_timed(AudioView samples, int sample_rate) override {
    return guarded("распознавание", [&] {
      const sherpa::OfflineStream* stream = api_.CreateOfflineStream(handle_);
      if (!stream) throw std::runtime_error("sherpa-onnx: поток не создан");
      struct StreamGuard {
        const sherpa::Api& api;
        const sherpa::OfflineStream* s;
        ~StreamGuard() { api.DestroyOfflineStream(s); }
      } stream_guard{api_, stream};
      api_.AcceptWaveformOffline(stream, sample_rate, samples.data(), static_cast<int32_t>(samples.size()));
      api_.DecodeOfflineStream(handle_, stream);
      const sherpa::OfflineRecognizerResult* result = api_.GetOfflineStreamResult(stream);
      SherpaDecoded out;
      if (!result) return out;
      out.text = result->text ? result->text : "";
      for (int32_t i = 0; result->tokens_arr && result->timestamps && i < result->count; ++i) {
        out.tokens.emplace_back(result->tokens_arr[i] ? result->tokens_arr[i] : "");
        out.starts_s.push_back(result->timestamps[i]);
      }
      api_.DestroyOfflineRecognizerResult(result);
      return out;
    });
  }

 private:
  const sherpa::Api& api_;
  const sherpa::OfflineRecognizer* handle_;
};

class OnnxRuntime final : public SherpaRuntime {
 public:
  explicit OnnxRuntime(const sherpa::Api& api) : api_(api) {}

  std::shared_ptr<SherpaRecognizer> create(const SherpaModelConfig& c) override {
    // Zero is "the library's default" for every setting not given here.
    sherpa::OfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);
    config.model_config.transducer.encoder = c.encoder.c_str();
    config.model_config.transducer.decoder = c.decoder.c_str();
    config.model_config.transducer.joiner = c.joiner.c_str();
    config.model_config.tokens = c.tokens.c_str();
    config.model_config.num_threads = c.num_threads;
    config.model_config.provider = c.provider.c_str();
    if (!c.model_type.empty()) config.model_config.model_type = c.model_type.c_str();
    config.decoding_method = c.decoding_method.c_str();
    const sherpa::OfflineRecognizer* handle =
        guarded("загрузка модели", [&] { return api_.CreateOfflineRecognizer(&config); });
    // A configuration the library refuses comes back empty (its reason goes to its own log).
    if (handle == nullptr)
      throw std::runtime_error("sherpa-onnx отверг конфигурацию модели (provider=" + c.provider + ")");
    return std::make_shared<OnnxRecognizer>(api_, handle);
  }

 private:
  const sherpa::Api& api_;
};

}  // namespace

bool sherpa_onnx_in_build() { return sherpa::library_present(); }

std::shared_ptr<SherpaRuntime> load_sherpa_runtime() {
  try {
    return std::make_shared<OnnxRuntime>(sherpa::api());
  } catch (const std::runtime_error& e) {
    throw AsrLibraryMissing(e.what());
  }
}

}  // namespace core
