// command_mode.hpp: Command Mode. The modifier held with push-to-talk records a spoken
// instruction; on release the pipeline recognises it and this stage has the language model
// rewrite the selected text (or write new text) with it; the answer replaces the selection.
// The keys themselves are routed by the application object; this is what they start.
//
// Threading: process on the "orvel-command" worker; show_backend on the worker running a
// command or a transform. The selection is copied under the pipeline's clipboard lock.
// Failure: process never throws (the pipeline ends a failed command in ERROR).
#pragma once

#include <memory>
#include <string>

#include "core/cleanup/commands.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/dictation/status_overlay.hpp"
#include "core/foundation/config.hpp"
#include "main/dictation_pipeline.hpp"

namespace orvel {

class CommandMode {
 public:
  struct Deps {
    const core::Config& cfg;
    std::shared_ptr<core::CommandEngine> commands;
    std::shared_ptr<core::StatusOverlay> overlay;
    /// The road the recorded instruction takes, with its context and job guards.
    DictationPipeline& pipeline;
  };

  explicit CommandMode(Deps deps);
  CommandMode(const CommandMode&) = delete;
  CommandMode& operator=(const CommandMode&) = delete;

  /// The modifier key held with push-to-talk; empty when Command Mode has no backend.
  const std::string& modifier() const { return modifier_; }
  bool armed() const { return !modifier_.empty(); }
  /// Whether a language model can run a command now.
  bool available() const { return deps_.commands->is_active(); }
  /// The whole road of a recorded command job, stopped at `stop_ts`.
  void process(const core::JobPtr& job, double stop_ts);
  /// Logs which language model a command or transform runs on and shows it on the pill
  /// (for a command job only while the job is current).
  void show_backend(const std::string& name, bool is_cloud, const core::JobPtr& job = nullptr);

 private:
  Deps deps_;
  std::string modifier_;
};

}  // namespace orvel
