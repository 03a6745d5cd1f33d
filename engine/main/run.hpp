// run.hpp: the application's run on the main thread: the start-up steps in their fixed
// order (the page server, when the pages are served, with the overlay after the hardware
// check), the wait for shutdown and the orderly shutdown.
//
// Threading: `run_app` runs on the main thread; `ShutdownEvent::set` may come from any
// thread; the console interrupt only raises a flag that the wait loop reads.
// Failure: provisioning and recognition failures are logged and published, never thrown;
// any other error of a start-up step leaves `run_app` without shutdown (the entry decides).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/system/hardware.hpp"
#include "main/orvel.hpp"

namespace orvel {

/// A one-shot event: set once, never cleared.
class ShutdownEvent {
 public:
  void set();
  bool is_set() const;
  /// Waits at most `seconds`; true when the event is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

/// The first-dictation hint, logged once while the history is still empty.
extern const char* const AHA_SCRIPT;

struct RunHooks {
  /// Hardware detection (default: the system's).
  std::function<core::HardwareInfo()> detect;
  /// True once a console interrupt arrived (default: the process's Ctrl+C flag).
  std::function<bool()> interrupted;
};

struct RunState {
  std::optional<core::HardwareInfo> hw;  // the start-up hardware check; none when it failed
  ShutdownEvent shutdown;
};

/// `AHA_SCRIPT` when the history at `history_path` holds no entry; none otherwise or when it
/// cannot be read.
std::optional<std::string> aha_hint_if_empty(const std::string& history_path);

/// Runs the application until shutdown is requested, then shuts it down once.
void run_app(Orvel& app, RunState& state, const RunHooks& hooks = {});

/// Shutdown: sets the event, then stops the components (once; later calls do nothing).
void shutdown_app(Orvel& app, RunState& state);

/// Turns an interrupt (Ctrl+C, SIGTERM, closing the console) into the flag `console_interrupted` reads.
void install_interrupt_handler();
bool console_interrupted();

}  // namespace orvel
