// asr_sherpa.hpp: the transducer backend (sherpa-onnx offline recogniser, greedy search).
// The library sits behind SherpaRuntime; everything else (model-file discovery, provider
// choice and CPU retry, errors, logs, _finalize) is ordinary code tested with a fake runtime.
// Threading: no lock, no thread; each recognition uses a stream of its own.
// Failures: load and transcribe raise ASRError; warm never raises.
#pragma once

#include "core/asr/asr.hpp"

#include <map>

namespace core {

namespace detail {
struct SherpaBackendPeer;
}  // namespace detail

/// What one recogniser is built from; sherpa-onnx defaults apply to everything else.
struct SherpaModelConfig {
  std::string encoder, decoder, joiner, tokens;
  int num_threads = 2;
  std::string provider = "cpu";              // "cpu", "coreml" or "cuda"
  std::string decoding_method = "greedy_search";
  std::string model_type;                    // empty: not given
};

/// A built offline recogniser. decode() makes a stream, accepts the samples, decodes and
/// returns the result's text (empty when there is none); it throws on failure.
class SherpaRecognizer {
 public:
  virtual ~SherpaRecognizer() = default;
  virtual std::string decode(AudioView samples, int sample_rate) = 0;
};

/// The sherpa-onnx library. create() throws (std::exception) when the recogniser cannot be built.
class SherpaRuntime {
 public:
  virtual ~SherpaRuntime() = default;
  virtual std::shared_ptr<SherpaRecognizer> create(const SherpaModelConfig& config) = 0;
};
using SherpaRuntimeLoader = std::function<std::shared_ptr<SherpaRuntime>()>;
/// The library of this build; throws AsrLibraryMissing when sherpa-onnx is not in it.
std::shared_ptr<SherpaRuntime> load_sherpa_runtime();
/// Whether sherpa-onnx is in this build (load_sherpa_runtime can succeed).
bool sherpa_onnx_in_build();

class SherpaBackend final : public AsrBackend {
 public:
  SherpaBackend(const AsrCfg& cfg, std::string model_path, AsrHost host,
                SherpaRuntimeLoader runtime = load_sherpa_runtime);

  void load() override;
  bool warm() override;
  /// The transducer takes no prompt: `prompt` is ignored.
  TranscribeResult transcribe(AudioView audio, const std::optional<std::string>& prompt) override;

  /// The provider that built the loaded recogniser (empty before a load).
  const std::string& provider() const { return provider_; }

 private:
  friend struct detail::SherpaBackendPeer;

  /// The preferred execution provider: the configured one, or "coreml" on Apple processors
  /// and "cpu" everywhere else.
  std::string _sherpa_provider() const;
  /// Classifies the direct entries of `base` into "encoder", "decoder", "joiner", "tokens"
  /// (full paths, empty text for a missing role); quantised "int8" files preferred.
  /// Throws std::filesystem::filesystem_error when the folder cannot be listed.
  static std::map<std::string, std::string> _find_sherpa_files(const std::string& base);

  const AsrCfg& cfg_;
  std::string model_path_;
  AsrHost host_;
  SherpaRuntimeLoader runtime_loader_;
  std::shared_ptr<SherpaRecognizer> recognizer_;
  std::string provider_;
};

}  // namespace core
