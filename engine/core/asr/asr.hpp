// asr.hpp: the recogniser, the engine's one speech-to-text component.
// ASR turns a mono 16 kHz float buffer into raw text with one of three backends
// ("faster_whisper", "sherpa", "whisper_cpp"), each behind the AsrBackend interface. It holds
// one model, loaded once and kept; construction loads nothing and touches no recognition
// library, so the engine starts on a machine that has none.
// Threading: ASR takes no lock; callers serialise load/transcribe (the engine's inference
// lock). The loaded backend (model()) may be used from another thread at the same time; it
// stays alive while anyone holds it.
// Failures: load and transcribe raise ASRError, whose kind() says whether the GPU could not
// run recognition; warm never raises.
#pragma once

#include "core/dictation/records.hpp"
#include "core/foundation/audio_format.hpp"
#include "core/foundation/config.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core {

/// What a recognition error says about its cause, for the callers that act on it.
enum class AsrErrorKind {
  other,
  gpu,  // the GPU could not run recognition (its driver, its CUDA libraries, its memory)
};

/// The kind of an error text: `gpu` when, in lower case, it holds one of the markers that
/// the recognition libraries' GPU failures carry ("cuda", "cublas", "out of memory", …).
AsrErrorKind classify_asr_error(std::string_view message);

/// The recogniser's error: load failures (carrying the library's own text), recognition
/// before a load, recognition failures. `cause()` is the wrapped failure, if any.
class ASRError : public std::runtime_error {
 public:
  /// The kind is read from the message: backends put the library's text in it whole.
  explicit ASRError(const std::string& message, std::exception_ptr cause = nullptr)
      : ASRError(message, classify_asr_error(message), std::move(cause)) {}
  ASRError(const std::string& message, AsrErrorKind kind, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}
  AsrErrorKind kind() const { return kind_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  AsrErrorKind kind_;
  std::exception_ptr cause_;
};

/// Raised by a backend's library seam when its recognition library is not in this build;
/// the backend wraps it in its own ASRError naming the library.
class AsrLibraryMissing : public ASRError {
 public:
  using ASRError::ASRError;
};

using AudioView = std::span<const float>;

inline constexpr std::string_view kNotLoadedMessage = "Модель не загружена — вызови load() на старте";

/// The host facts the backend choice depends on. Run-time values, so tests can pose as any
/// system.
struct AsrHost {
  bool is_windows = false;
  bool is_macos = false;
  std::function<std::string()> machine;  // the uname machine name; empty when unknown
  /// Whether a resolved backend's library is in this build; empty: every one is.
  std::function<bool(std::string_view backend)> in_build;
};
/// This process's host (platform flags, _mac_arch and the libraries of this build).
AsrHost current_host();

/// One sine tone of one second (220 Hz, amplitude 0.01, both ends of [0, 1] s included) for
/// warm-up passes.
std::vector<float> warm_tone();

/// One recognition backend: the model it loads is the handle ASR keeps.
/// Required: load (raises ASRError, leaves nothing half-loaded), warm (never raises),
/// transcribe (raises ASRError; returns the result of _finalize).
class AsrBackend {
 public:
  virtual ~AsrBackend() = default;
  virtual void load() = 0;
  virtual bool warm() = 0;
  /// `prompt` is none or the text chosen by ASR (backends without prompts ignore it).
  virtual TranscribeResult transcribe(AudioView audio, const std::optional<std::string>& prompt) = 0;
};

/// What a backend is built from at load time.
struct AsrBackendContext {
  const AsrCfg& cfg;
  std::string model_path;
  const AsrHost& host;
};
/// Makes the (unloaded) backend of a resolved name; tests inject their own.
using AsrBackendFactory =
    std::function<std::shared_ptr<AsrBackend>(const std::string& backend, const AsrBackendContext&)>;
/// The real backends: "faster_whisper", "sherpa", "whisper_cpp" (each raises at load when its
/// library is not in this build).
std::shared_ptr<AsrBackend> make_default_backend(const std::string& backend,
                                                 const AsrBackendContext& ctx);

class ASR {
 public:
  /// Keeps its own copy of `cfg` and resolves the backend with no hint.
  explicit ASR(AsrCfg cfg, AsrBackendFactory factory = make_default_backend,
               AsrHost host = current_host());
  virtual ~ASR() = default;
  ASR(const ASR&) = delete;
  ASR& operator=(const ASR&) = delete;

  virtual bool is_loaded() const { return model() != nullptr; }
  const std::string& backend() const { return backend_; }

  /// Re-resolves the backend with the hardware hint; call only while nothing is loaded.
  std::string resolve_backend(std::optional<bool> cpu_only = std::nullopt);
  /// Loads the current backend's model unless one is held. Raises ASRError.
  virtual void load();
  /// One idle pass so one-time costs fall at start-up. False when nothing is loaded or the
  /// pass failed. Never raises.
  virtual bool warm();
  /// Recognises one buffer. `initial_prompt`: an explicit prompt (an empty one included) goes
  /// on unchanged; none means the configured initial_prompt, or no prompt when that is empty.
  /// Raises ASRError (kNotLoadedMessage when nothing is loaded).
  virtual TranscribeResult transcribe(AudioView audio,
                                      std::optional<std::string> initial_prompt = std::nullopt);
  /// Drops the held model; the backend name and model_path stay.
  virtual void unload();

  /// The loaded backend (the studio recognises files on it), or null.
  std::shared_ptr<AsrBackend> model() const;

  const AsrCfg cfg;
  std::string model_path;  // written by provisioning before load; empty: load by name

 private:
  std::string resolve(std::optional<bool> cpu_only);

  AsrBackendFactory factory_;
  AsrHost host_;
  std::string replaced_logged_;  // the automatic choice whose stand-in was last logged
  // Guards only the handle itself, so the studio can read it while a retry loads; loading
  // and recognition are serialised by the callers.
  mutable std::mutex model_mu_;
  std::shared_ptr<AsrBackend> model_;
  std::string backend_;
};

}  // namespace core
