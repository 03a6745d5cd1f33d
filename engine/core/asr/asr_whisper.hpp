// asr_whisper.hpp: the Whisper backend (models converted for CTranslate2, on CUDA or the CPU).
// The library sits behind WhisperRuntime (the CTranslate2 pipeline lives in
// asr_backends/ctranslate2_whisper.cpp); options, CUDA folder set-up, errors, logs and
// _finalize are ordinary code tested with a fake runtime.
// Threading: no lock, no thread. Failures: load and transcribe raise ASRError; warm never raises.
#pragma once

#include "core/asr/asr.hpp"

namespace core {

/// Model construction options: download_root only when configured.
struct WhisperLoadOptions {
  std::string device;
  std::string compute_type;
  std::optional<std::string> download_root;
};

/// Transcription options; what is absent keeps the pipeline's defaults.
struct WhisperOptions {
  std::string language;  // empty: detect
  bool vad_filter = true;
  int beam_size = 5;
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_previous_text;
};

/// Segments in time order (each text begins with the space separating it from the one
/// before) and the language and audio duration the pipeline reports.
struct WhisperTranscription {
  std::vector<std::string> segments;
  std::string language;
  double duration_s = 0.0;
};

/// A loaded Whisper model; transcribe() throws (std::exception) on failure.
class WhisperModel {
 public:
  virtual ~WhisperModel() = default;
  virtual WhisperTranscription transcribe(AudioView audio, const WhisperOptions& options) = 0;
};

/// The Whisper library. create() throws when the model cannot be created.
class WhisperRuntime {
 public:
  virtual ~WhisperRuntime() = default;
  virtual std::shared_ptr<WhisperModel> create(const std::string& model, const WhisperLoadOptions& options) = 0;
};
using WhisperRuntimeLoader = std::function<std::shared_ptr<WhisperRuntime>()>;
/// The library of this build; throws AsrLibraryMissing when CTranslate2 is not in it.
std::shared_ptr<WhisperRuntime> load_whisper_runtime();
/// Whether CTranslate2 is in this build (load_whisper_runtime can succeed).
bool ctranslate2_in_build();

class WhisperBackend final : public AsrBackend {
 public:
  /// `prepare_cuda` runs before every load on a device other than "cpu" (by default it makes
  /// the CUDA runtime folders loadable).
  WhisperBackend(const AsrCfg& cfg, std::string model_path,
                 WhisperRuntimeLoader runtime = load_whisper_runtime,
                 std::function<void()> prepare_cuda = {});

  void load() override;
  bool warm() override;
  TranscribeResult transcribe(AudioView audio, const std::optional<std::string>& prompt) override;

  /// The loaded model, for file transcription by the studio.
  std::shared_ptr<WhisperModel> whisper_model() const { return model_; }

 private:
  const AsrCfg& cfg_;
  std::string model_path_;
  WhisperRuntimeLoader runtime_loader_;
  std::function<void()> prepare_cuda_;
  std::shared_ptr<WhisperModel> model_;
};

}  // namespace core
