// asr_whisper_cpp.hpp: the whisper.cpp backend (a GGML Whisper model; the macOS backend).
// The library sits behind WhisperCppRuntime; the GGML file choice, errors, logs and
// _finalize are ordinary code tested with a fake runtime.
// Threading: no lock, no thread. Failures: load and transcribe raise ASRError; warm never raises.
#pragma once

#include "core/asr/asr.hpp"
#include "core/asr/asr_file.hpp"

namespace core {

/// Load parameters: printing is always off; n_threads only when configured above 0.
struct WhisperCppParams {
  bool print_realtime = false;
  bool print_progress = false;
  std::optional<int> n_threads;
};

/// Transcription settings; an absent one is not set.
struct WhisperCppOptions {
  std::optional<std::string> language;
  std::optional<std::string> initial_prompt;
};

/// One window of a file transcription: segments with times relative to the window's start.
struct WhisperCppTimedOptions {
  std::optional<std::string> language;  // none: detect
  int beam_size = 1;                    // above 1: beam search
  bool token_timestamps = false;
  bool no_context = true;
};
struct WhisperCppTimed {
  std::vector<TimedSegment> segments;
  std::string language;  // the given or detected code
};

/// A loaded whisper.cpp context. transcribe() returns the segment texts in order (each
/// beginning with a space, empty for a segment without text); it throws on failure.
class WhisperCppModel {
 public:
  virtual ~WhisperCppModel() = default;
  virtual std::vector<std::string> transcribe(AudioView samples, const WhisperCppOptions& options) = 0;
  /// Segments with times and, with token_timestamps, words. Throws on failure; the default
  /// (a model without time codes) always does.
  virtual WhisperCppTimed transcribe_timed(AudioView samples, const WhisperCppTimedOptions& options);
};

/// The whisper.cpp library. load() throws (std::exception) when the model cannot be loaded.
class WhisperCppRuntime {
 public:
  virtual ~WhisperCppRuntime() = default;
  virtual std::shared_ptr<WhisperCppModel> load(const std::string& model, const WhisperCppParams& params) = 0;
};
using WhisperCppRuntimeLoader = std::function<std::shared_ptr<WhisperCppRuntime>()>;
/// The library of this build; throws AsrLibraryMissing when whisper.cpp is not in it.
std::shared_ptr<WhisperCppRuntime> load_whisper_cpp_runtime();
/// Whether whisper.cpp is in this build (load_whisper_cpp_runtime can succeed).
bool whisper_cpp_in_build();

/// Length of one recognition window of a file (whisper's own input length).
inline constexpr double kWhisperWindowS = 30.0;

class WhisperCppBackend final : public AsrBackend, public FileRecognizer {
 public:
  WhisperCppBackend(const AsrCfg& cfg, std::string model_path,
                    WhisperCppRuntimeLoader runtime = load_whisper_cpp_runtime);

  void load() override;
  bool warm() override;
  TranscribeResult transcribe(AudioView audio, const std::optional<std::string>& prompt) override;
  /// Recognises the samples window by window as segments are asked for: each window starts
  /// where the last whole segment of the one before ended. The vad_filter option is not
  /// available with whisper.cpp and is ignored.
  std::unique_ptr<TimedSegmentStream> transcribe_samples(std::vector<float> samples,
                                                         const FileTranscribeOptions& options) override;

 private:
  const AsrCfg& cfg_;
  std::string model_path_;
  WhisperCppRuntimeLoader runtime_loader_;
  std::shared_ptr<WhisperCppModel> model_;
};

}  // namespace core
