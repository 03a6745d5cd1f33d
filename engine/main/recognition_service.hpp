// recognition_service.hpp: recognition start-up and its retries. A failed start-up never
// ends the engine: it is logged and published to the windows, dictation answers with the
// recogniser's not-loaded error until the user's retry succeeds. A GPU that cannot run
// recognition moves it to the CPU once, with the automatic backend only.
//
// Threading: init_asr on the main thread at start-up or on "orvel-asr-retry"; the readers on
// any thread. asr_mu_ is a leaf: nothing else is taken while it is held.
// Failure: init_asr and retry_asr never throw; a failure is the service's error text.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/asr/asr.hpp"
#include "core/foundation/config.hpp"
#include "main/ports.hpp"

namespace orvel {

/// The `label` of the recognition start-up's status records, and of the error pill that ends
/// a start-up whose recognition failed.
inline constexpr const char* kAsrLabel = "модель распознавания";

/// What the last provisioning of the speech model found, for the windows' failure text.
struct ModelProblem {
  enum class Kind {
    Unknown,         // nothing the engine can tell (a backend that loads by name)
    OnDisk,          // a model file or folder is in place: its load is what failed
    NoMirror,        // no mirror set and no model file named
    HostNotFound,    // the mirror's host name does not resolve (`detail`: the host)
    DownloadFailed,  // the mirror answered badly or not at all (`detail`: the reason)
  };
  Kind kind = Kind::Unknown;
  std::string detail;
};

/// The text of the windows' banner when recognition did not load: its cause as the engine
/// found it, the load's own error when a model was in place.
std::string asr_failed_text(const ModelProblem& problem, const std::string& load_error);

class RecognitionService {
 public:
  struct Deps {
    const core::Config& cfg;
    std::shared_ptr<core::ASR> asr;  // its model folder is forgotten on a move to the CPU
    /// Runs before every load: provisions the speech model (throws on failure).
    std::function<void()> prepare;
    /// What that provisioning found (none: nothing known).
    std::function<ModelProblem()> model_problem;
    /// Loads and warms the recogniser (throws on failure).
    std::function<void()> load;
    /// The current backend's name; its choice again by hardware.
    std::function<std::string()> backend;
    std::function<std::string(bool cpu_only)> resolve_backend;
    /// Publishes a runtime status record to the windows; never throws.
    std::function<void(const Json& record)> publish;
    std::shared_ptr<TaskRunner> tasks;
    /// True once the engine stops: a load not begun yet is not begun (none: never).
    std::function<bool()> stopping;
  };

  explicit RecognitionService(Deps deps);
  RecognitionService(const RecognitionService&) = delete;
  RecognitionService& operator=(const RecognitionService&) = delete;

  /// Provisions, loads and warms recognition (the start-up's step); true when ready. Never
  /// throws. When the engine stops during the provisioning, no load follows: false, silently.
  bool init_asr();
  /// The windows' retry on "orvel-asr-retry"; {"ok": true, "ready"|"started": true} at once,
  /// or {"ok": false, "error": …} while one runs. A started retry publishes "checking" first,
  /// then its outcome; a failure's record carries `attempt`, the count of failed loads.
  Json retry_asr();
  bool asr_ready() const { return asr_ready_.load(); }
  std::string asr_error() const;
  /// The device recognition runs on: the configured one until a GPU failure moved it to "cpu".
  std::string asr_device() const;
  /// asr.device becomes "cpu" and the recogniser takes its CPU backend; the model folder of
  /// the GPU backend is forgotten. Gives (before, after) backend names.
  std::pair<std::string, std::string> move_asr_to_cpu();

 private:
  /// True when `err` (in flight) says the GPU failed and recognition has just been moved
  /// to the CPU; only with the automatic backend, and once.
  bool fallback_to_cpu_on_cuda_error(const std::exception& err);

  Deps deps_;
  std::atomic<bool> asr_ready_{false};
  mutable std::mutex asr_mu_;  // guards asr_error_ and asr_device_
  std::string asr_error_;
  std::string asr_device_;  // asr.device of the running engine
  std::atomic<bool> asr_retry_busy_{false};
  std::atomic<int> failed_loads_{0};
};

}  // namespace orvel
