// services.hpp: the background services started near the end of start-up (update check,
// glossary contribution, usage ping), the start-up hardware record they and the windows read,
// and the evaluation channel (a record per inserted dictation, the reference of the last one).
//
// Threading: the starters run on the main thread and return at once, each service one
// attempt on a thread of its own; eval_capture runs on the dictation worker, eval_correct on
// the bridge thread. hw_mu_ and eval_mu_ are leaves: nothing else is taken while one is held.
// Failure: every worker guards itself; a failure is logged and never reaches start-up or
// dictation. Shutdown raises the network cancel flag, so a request in flight ends at once and
// the workers, which the task runner joins, never outlive the application.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "core/asr/shadow_asr.hpp"
#include "core/foundation/config.hpp"
#include "core/glossary/glossary.hpp"
#include "core/glossary/glossary_contrib.hpp"
#include "core/history/history.hpp"
#include "core/services/eval_report.hpp"
#include "core/services/usage_report.hpp"
#include "core/system/hardware.hpp"
#include "main/bridge_link.hpp"
#include "main/ports.hpp"

namespace orvel {

class BackgroundServices {
 public:
  struct Deps {
    const core::Config& cfg;
    /// The window bridge; nothing is attached when the pages are not served.
    const BridgeLink& bridge;
    std::shared_ptr<core::History> history;    // optional
    std::shared_ptr<core::Glossary> glossary;  // optional
    std::shared_ptr<core::GlossaryContributor> glossary_contributor;    // optional
    std::shared_ptr<core::usage_report::UsageReporter> usage_reporter;  // optional
    /// Without a reporter one is built when the channel is on, with the shadow recogniser.
    std::shared_ptr<core::eval_report::EvalReporter> eval_reporter;
    std::shared_ptr<core::ShadowAsr> shadow_asr;
    std::shared_ptr<std::atomic<bool>> net_cancel;
    std::function<std::string()> host_name;             // empty: the system's
    std::function<core::HardwareInfo()> detect_hardware;  // empty: the system's
    std::shared_ptr<const core::Clock> clock;
    std::shared_ptr<TaskRunner> tasks;
  };

  explicit BackgroundServices(Deps deps);
  BackgroundServices(const BackgroundServices&) = delete;
  BackgroundServices& operator=(const BackgroundServices&) = delete;

  /// The three starters, in this order (update check, glossary contribution, usage ping);
  /// each starts its thread or returns at once.
  void start_services();
  /// Coarse figures for the usage ping: os, profile, metrics, features. Only the profile is
  /// guarded; a history that cannot be read throws.
  Json usage_snapshot();

  /// The start-up hardware check's record (none before it, or when detection failed).
  void set_hw(std::optional<core::HardwareInfo> hw);
  std::optional<core::HardwareInfo> hw() const;
  /// The hardware profile name, detecting (and caching) the hardware when the start-up did not.
  std::string hw_profile();

  /// Builds the evaluation reporter and the shadow recogniser when the channel is on, and
  /// warns that dictation text leaves the machine. The channel's capture port, or null when
  /// the channel is off.
  std::shared_ptr<EvalCapture> init_eval();
  /// The evaluation label: eval.machine trimmed, else the host name, else "unknown".
  std::string eval_machine() const;
  /// After an inserted dictation (dictation worker): starts "orvel-eval" with its record
  /// unless the channel is off or throttled; returns at once.
  void eval_capture(const core::Audio& audio, const std::string& raw, const core::CleanupResult& cr, double asr_ms);
  /// The human reference of the last captured dictation, sent on "orvel-eval-corr";
  /// {"ok": true} at once, or {"ok": false, "error": …}.
  Json eval_correct(const std::string& reference);
  std::string last_eval_id() const;

 private:
  void start_update_check();
  void start_glossary_contrib();
  void start_usage_ping();

  Deps deps_;
  mutable std::mutex hw_mu_;
  std::optional<core::HardwareInfo> hw_;
  mutable std::mutex eval_mu_;  // guards last_eval_id_ (written by the worker, read by the bridge)
  std::string last_eval_id_;
  long long eval_seq_ = 0;  // the dictation worker's alone
};

}  // namespace orvel
