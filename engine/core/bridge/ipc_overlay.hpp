// ipc_overlay.hpp: the overlay channel: turns the progress of a dictation into pill states,
// one `state` push per change, on the pages' WebSocket server it shares with the window
// bridge. The application starts and stops that server; the overlay only sends through it.
// The engine reports most steps twice (the state machine's change and its own explicit call
// right before or after it), so a push equal to the one sent last is dropped: the pill is
// already showing it.
//
// Threading: the operations may be called from any thread (hook thread, workers, the state
// machine's change callback); each returns at once and never blocks: the server queues the
// push for its own thread. `start` and `stop` run once each, on the main thread: `start`
// after the server's start, `stop` before the server's stop.
// Failure: never throws; before `start`, after `stop`, or when the server did not come up
// by `start`, nothing is sent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bridge/ipc.hpp"
#include "core/dictation/status_overlay.hpp"

namespace core {

/// The pill state of a dictation state, or none (STOPPING sends nothing).
std::optional<std::string> pill_for_state(State s);

class IpcOverlay : public StatusOverlay {
 public:
  /// `variant` "A" or "A2" is kept; anything else becomes "A". `server` (not null) is
  /// started by its owner, not by the overlay.
  explicit IpcOverlay(std::shared_ptr<IpcServer> server, const std::string& variant = "A");

  int port() const { return server_->port(); }
  const std::string& variant() const { return variant_; }

  /// Pushes from now on when the server serves; when it does not, warns once and every
  /// later push is dropped.
  void start() override;
  /// No push after this one.
  void stop() override;

  void on_state(State old_state, State new_state, const JobPtr& job) override;
  void recording() override { emit_("listen"); }
  void command_recording() override { emit_("listen"); }
  void command_backend(bool is_cloud) override;
  void processing() override { emit_("recognize"); }
  void done() override { emit_("done"); }
  /// An empty reason sends the label as null.
  void error(const std::string& reason) override;
  void hide() override { emit_("idle"); }

 private:
  void emit_(const std::string& state, const std::string& privacy = "local",
             const std::optional<std::string>& label = std::nullopt);

  struct Pill {
    std::string state, privacy;
    std::optional<std::string> label;
    bool operator==(const Pill&) const = default;
  };

  const std::string variant_;
  const std::shared_ptr<IpcServer> server_;
  std::atomic<bool> ok_{false};
  std::mutex last_mu_;  // taken under the state machine's lock, never the other way round
  std::optional<Pill> last_;
};

}  // namespace core
