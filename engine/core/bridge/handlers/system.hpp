// system.hpp: the bridge's system group: what reports on the machine and the engine (the
// language models of the mirror, the hardware profile, the diagnostic report, the
// microphones, the macOS permissions), the engine's update and runtime status with the
// retries, and opening a link.
//
// Threading: the two status records are replaced by the application's workers while handlers
// read them; each is swapped and copied whole under a small lock.
#pragma once

#include <mutex>
#include <string>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

class SystemHandlers {
 public:
  explicit SystemHandlers(BridgeContext& ctx) : ctx_(ctx) {}

  /// get:llm_models get:hardware get:diagnostics get:audio_devices cmd:save_diagnostics
  /// get:permissions cmd:open_settings_pane cmd:request_permission get:update_status
  /// get:runtime_status cmd:retry_runtime cmd:retry_asr cmd:open_url
  void register_keys(AppBridge& router);

  Json list_llm_models();
  Json hardware_info();
  /// The report's failure propagates.
  Json diagnostics();
  Json save_diagnostics();
  Json audio_devices_info();

  /// Any thread: the record is replaced whole (never merged) and pushed to every page.
  void set_update_status(const Json& status);
  void set_runtime_status(const Json& status);
  Json update_status_info() const;
  Json runtime_status_info() const;
  Json retry_runtime();
  Json retry_asr();
  /// ValueError unless the link is http:// or https://.
  Json open_external(const std::string& url);

 private:
  BridgeContext& ctx_;
  mutable std::mutex status_mu_;  // held only to swap or copy the two records
  Json update_status_ = {{"available", false}, {"checked", false}, {"latest", ""}, {"url", ""}, {"notes", ""}};
  Json runtime_status_ = {{"state", "idle"}, {"pct", 0}, {"error", ""}};
};

}  // namespace core
