// asr_sherpa.hpp: the transducer backend (sherpa-onnx offline recogniser, greedy search), for
// dictation and for the studio's files. The library sits behind SherpaRuntime; everything else (model-file discovery, provider
// choice and CPU retry, errors, logs, _finalize) is ordinary code tested with a fake runtime.
// Threading: no lock, no thread; each recognition uses a stream of its own.
// Failures: load and transcribe raise ASRError; warm never raises.
#pragma once

#include "core/asr/asr.hpp"
#include "core/asr/asr_file.hpp"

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

/// One decoded stream: the text, and its tokens with their start times in seconds (a token that
/// starts a word begins with a space).
struct SherpaDecoded {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<double> starts_s;
};

/// A built offline recogniser. decode() makes a stream, accepts the samples, decodes and
/// returns the result's text (empty when there is none); decode_timed() the same with the
/// tokens' times (none where the recogniser gives none). Both throw on failure.
class SherpaRecognizer {
 public:
  virtual ~SherpaRecognizer() = default;
  virtual std::string decode(AudioView samples, int sample_rate) = 0;
  virtual SherpaDecoded decode_timed(AudioView samples, int sample_rate) { return {decode(samples, sample_rate), {}, {}}; }
};

/// The sherpa-onnx library. create() throws (std::exception) when the recogniser cannot be built.
class SherpaRuntime {
 public:
  virtual ~SherpaRuntime() = default;
  virtual std::shared_ptr<SherpaRecognizer> create(const SherpaModelConfig& config) = 0;
};
using SherpaRuntimeLoader = std::function<std::shared_ptr<SherpaRuntime>()>;
/// sherpa-onnx's C library, bound from beside the program; throws AsrLibraryMissing naming the
/// library file when it is not there, lacks a function or is another release.
std::shared_ptr<SherpaRuntime> load_sherpa_runtime();
/// Whether sherpa-onnx's library file lies beside the program (load_sherpa_runtime can bind it).
bool sherpa_onnx_in_build();

/// Files are recognised in windows of this many seconds, one segment each (the transducer reads
/// a whole window at once; its memory grows with the window).
inline constexpr double kSherpaFileWindowS = 30.0;

class SherpaBackend final : public AsrBackend, public FileRecognizer {
 public:
  SherpaBackend(const AsrCfg& cfg, std::string model_path, AsrHost host,
                SherpaRuntimeLoader runtime = load_sherpa_runtime);

  void load() override;
  bool warm() override;
  /// The transducer takes no prompt: `prompt` is ignored.
  TranscribeResult transcribe(AudioView audio, const std::optional<std::string>& prompt) override;
  /// A recording window by window (kSherpaFileWindowS), one segment per window that reads any
  /// text, with word times from the tokens' when asked for. Language: the given one, else the
  /// configured one (the transducer detects none); beam size, VAD and the previous text do not
  /// apply. Throws std::runtime_error (no model loaded, the library's failure).
  std::unique_ptr<TimedSegmentStream> transcribe_samples(std::vector<float> samples,
                                                         const FileTranscribeOptions& options) override;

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
