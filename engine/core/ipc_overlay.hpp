// ipc_overlay.hpp: the status overlay that drives the overlay page's pill through the
// engine's WebSocket server. Each operation sends at most one `state` push (pill state,
// variant, privacy, optional label) through the server's send function; until the server
// is attached and started nothing is sent.
//
// Threading: any thread; the send function must be safe from any thread.
// Failure: never throws (a throwing send is swallowed).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/status_overlay.hpp"

namespace core {

/// The pill state of a dictation state, or none (STOPPING sends nothing).
std::optional<std::string> pill_for_state(State s);

class IpcOverlay : public StatusOverlay {
 public:
  using SendState = std::function<void(const std::string& state, const std::string& variant,
                                       const std::string& privacy, const std::optional<std::string>& label)>;

  /// `variant` "A" or "A2" is kept; anything else becomes "A".
  IpcOverlay(int port, std::string token, const std::string& variant);

  /// Connects the overlay to a running server's push (the bridge does this when it starts
  /// the server); an empty function detaches it.
  void attach(SendState send);

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& variant() const { return variant_; }

  void on_state(State old_state, State new_state, const JobPtr& job) override;
  void recording() override { send("listen"); }
  void command_recording() override { send("listen"); }
  void command_backend(bool is_cloud) override;
  void processing() override { send("recognize"); }
  void done() override { send("done"); }
  void error(const std::string& reason) override { send("error", "local", reason); }
  void hide() override { send("idle"); }

 private:
  void send(const std::string& state, const std::string& privacy = "local",
            const std::optional<std::string>& label = std::nullopt);

  const int port_;
  const std::string token_;
  const std::string variant_;
  mutable std::mutex mu_;
  std::shared_ptr<const SendState> send_;
};

}  // namespace core
