// provisioning.hpp: what recognition and the language model need before they load, fetched
// from the maker's mirror at start-up: the GPU runtime pack, the speech model and the GGUF
// file; the CPU fallback when the GPU runtime is still missing; the windows' runtime retry.
// Also the percent-step rule by which every start-up download forwards its progress to the
// windows as runtime status records, and the speech model's name on the mirror.
//
// Threading: the start-up steps on the main thread, before recognition loads; prepare_load
// where recognition loads; the retry on "orvel-runtime-retry". A PercentSteps object is
// called on its downloading thread only.
// Failure: no download failure ends the engine: each is logged, published and falls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/asr/asr.hpp"
#include "core/foundation/config.hpp"
#include "core/system/hardware.hpp"
#include "main/ports.hpp"
#include "main/recognition_service.hpp"

namespace orvel {

/// The `label` of the language model's download records (the speech model's is kAsrLabel of
/// recognition_service.hpp; the GPU runtime pack's records carry none).
inline constexpr const char* kLanguageModelLabel = "языковая модель";

/// The speech model as the mirror's models.json lists it for a resolved backend.
struct ModelFetchName {
  std::string name;    // the manifest entry and the folder under models/
  std::string marker;  // the file that proves the folder complete ("": model.bin)
  std::string model;   // the model name a load by name falls back to
};
ModelFetchName model_fetch_name(const core::AsrCfg& asr, const std::string& backend);

/// Whether a host name resolves (the system's resolver); asked only after the mirror failed.
using HostResolves = std::function<bool(const std::string& host)>;
bool system_host_resolves(const std::string& host);

/// Why recognition will find no model (whisper.cpp needs a file, the transducer a folder), as
/// far as the engine can tell: NoMirror, HostNotFound (asking `resolves` only after the mirror failed), OnDisk when
/// `[asr] model` names a file or folder, Unknown otherwise.
ModelProblem missing_model(const core::AsrCfg& asr, const std::string& backend, bool mirror_failed,
                           const HostResolves& resolves);

/// Why recognition will find no model, as one log line naming the cause and the settings to
/// change in `local_config`; "" for a backend that may load a model by name (only whisper.cpp
/// needs a file), when `[asr] model` names a file or folder on disk, when the mirror gave a
/// model (`mirror_failed` false with a mirror set), or when the mirror failed for a cause the
/// engine cannot tell (its own line says so).
std::string missing_model_line(const core::AsrCfg& asr, const std::string& backend,
                               const std::filesystem::path& local_config, bool mirror_failed,
                               const HostResolves& resolves);

/// Turns a download's (received, total) calls into "downloading" records: the first call,
/// then one each time the share grew by 2 points or more, and every call that reports the
/// whole size. A download of unknown size (total 0) publishes its first call only.
class PercentSteps {
 public:
  using Publish = std::function<void(const core::Json& record)>;
  /// `label` empty: the record carries none (the GPU runtime pack).
  explicit PercentSteps(Publish publish, std::string label = {});

  void operator()(std::int64_t received, std::int64_t total);

 private:
  Publish publish_;
  std::string label_;
  double last_pct_ = -10.0;
};

class Provisioning {
 public:
  struct Deps {
    const core::Config& cfg;
    std::filesystem::path config_dir;  // runtime/ and models/ live here
    std::shared_ptr<core::ASR> asr;    // takes the provisioned model folder
    /// The recogniser's device and its move to the CPU.
    RecognitionService& recognition;
    /// The current recognition backend's name.
    std::function<std::string()> asr_backend;
    /// Whether the GPU runtime's libraries are present.
    std::function<bool()> cuda_present;
    /// Gives the in-process language model its GGUF file; false when none takes it.
    std::function<bool(const std::string& gguf_path)> set_llm_model_path;
    /// The start-up hardware check's record (none: not known).
    std::function<std::optional<core::HardwareInfo>()> hw;
    /// Publishes a runtime status record to the windows; never throws.
    std::function<void(const Json& record)> publish;
    std::shared_ptr<TaskRunner> tasks;
    /// Set when the engine stops: every download in flight ends at once (none: never).
    const std::atomic<bool>* cancel = nullptr;
    /// The resolver behind the missing-model line (none: the system's).
    HostResolves host_resolves = nullptr;
  };

  explicit Provisioning(Deps deps);
  Provisioning(const Provisioning&) = delete;
  Provisioning& operator=(const Provisioning&) = delete;

  /// The GPU runtime pack, on an NVIDIA machine whose runtime is missing.
  void ensure_cuda_runtime();
  /// Moves recognition to the CPU when the GPU runtime is still missing (automatic backend).
  void fallback_to_cpu_if_no_cuda();
  /// The in-process language model's GGUF file from the mirror, when it is configured without one.
  void ensure_llm_model();
  /// Before each recognition load: the speech model from the mirror, and whether the GPU
  /// runtime was in place for it.
  void prepare_load();
  /// Starts the GPU runtime download again on "orvel-runtime-retry"; answers at once.
  Json retry_cuda_runtime();
  /// What the last prepare_load found about the speech model; any thread.
  ModelProblem model_problem() const;

 private:
  /// The speech model of the recogniser's backend from the mirror; sets its model_path.
  void ensure_model();
  void runtime_retry_worker();

  Deps deps_;
  std::atomic<bool> runtime_retry_busy_{false};
  mutable std::mutex problem_mu_;  // a leaf: guards model_problem_ only
  ModelProblem model_problem_;
  // Whether the GPU runtime was in place when recognition last loaded (-1: not loaded yet).
  std::atomic<int> runtime_at_load_{-1};
};

}  // namespace orvel
