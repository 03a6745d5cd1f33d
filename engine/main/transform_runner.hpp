// transform_runner.hpp: transform presets on their hotkeys. The selected text of the window
// that had the focus goes through the preset's prompt and the answer replaces it; no history
// entry, no state machine (a transform is refused while a dictation runs).
//
// Threading: start on the keyboard-hook thread, returning at once; the run on
// "orvel-transform", with the selection copy and the insertion under the clipboard lock
// (lock order in pipeline_context.hpp).
// Failure: never throws; a failed run plays the error cue and shows its pill.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/cues.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/dictation/status_overlay.hpp"
#include "core/foundation/config.hpp"
#include "core/input/inserter.hpp"
#include "core/llm/transforms.hpp"
#include "main/bridge_link.hpp"
#include "main/ports.hpp"

namespace orvel {

class TransformRunner {
 public:
  struct Deps {
    const core::Config& cfg;
    std::shared_ptr<core::Transforms> transforms;
    std::shared_ptr<core::TransformEngine> transform_engine;
    std::shared_ptr<core::Inserter> inserter;
    std::shared_ptr<core::Cues> feedback;
    std::shared_ptr<core::StatusOverlay> overlay;
    const core::StateMachine& sm;  // a transform waits for no dictation: it is refused
    std::mutex& clipboard_lock;
    /// Logs and shows which language model the transform runs on.
    std::function<void(const std::string& name, bool is_cloud)> show_backend;
    /// The window bridge; nothing is attached when the pages are not served.
    const BridgeLink& bridge;
    std::shared_ptr<TaskRunner> tasks;
  };

  explicit TransformRunner(Deps deps);
  TransformRunner(const TransformRunner&) = delete;
  TransformRunner& operator=(const TransformRunner&) = delete;

  /// The presets' hotkeys (preset id, key), empty when transforms are off.
  const std::vector<std::pair<std::string, std::string>>& hotkeys() const { return hotkeys_; }
  /// Runs preset `tid` over the focused window's selection on "orvel-transform".
  void start(const std::string& tid);

 private:
  void run(const core::Transform& preset, const core::TargetWindow& target);

  Deps deps_;
  std::vector<std::pair<std::string, std::string>> hotkeys_;
};

}  // namespace orvel
