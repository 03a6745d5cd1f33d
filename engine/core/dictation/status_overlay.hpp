// status_overlay.hpp: the operations every status overlay offers the orchestrator (the
// pill of the overlay page through the window bridge, the engine's own legacy window, or
// nothing at all). Each returns at once, never throws, and may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/dictation/state_machine.hpp"

namespace core {

class StatusOverlay {
 public:
  virtual ~StatusOverlay() = default;
  /// Brings the overlay up during start-up and down at shutdown; once each.
  virtual void start() {}
  virtual void stop() {}
  /// Follows a state change of the dictation machine.
  virtual void on_state(State old_state, State new_state, const JobPtr& job) = 0;
  virtual void recording() = 0;
  virtual void command_recording() = 0;
  virtual void command_backend(bool is_cloud) = 0;
  virtual void processing() = 0;
  virtual void done() = 0;
  virtual void error(const std::string& reason) = 0;
  virtual void hide() = 0;
  /// False for the overlay that does nothing.
  virtual bool enabled() const { return true; }
};

}  // namespace core
