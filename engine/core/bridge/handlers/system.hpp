// system.hpp: the bridge's system group: what reports on the machine and the engine (the
// language models of the mirror, the hardware profile, the diagnostic report, the
// microphones, the macOS permissions), the engine's update and runtime status with the
// retries, and opening a link.
//
// Threading: the two status records are replaced by the application's workers while handlers
// read them; each is swapped and copied whole under a small lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

struct SystemOptions {
  /// Start a background retry and return at once with a result record (may be empty).
  std::function<Json()> retry_runtime;
  std::function<Json()> retry_asr;
  /// Opens a link in the default browser; true when it did.
  std::function<bool(const std::string& url)> open_url;
  /// The microphones as rows {index, name, default}; none: an empty list.
  std::function<Json()> audio_devices;

  // Seams for tests; the defaults are the system's.
  /// GET transport for the language-model manifest (URL, time-out in seconds); throws on failure.
  std::function<std::string(const std::string& url, double timeout_s)> manifest_fetch;
  /// The folder of downloaded language models (llm_models_dir).
  std::function<std::filesystem::path()> llm_models_dir;
};

class SystemHandlers {
 public:
  SystemHandlers(BridgeContext& ctx, SystemOptions options) : ctx_(ctx), opt_(std::move(options)) {}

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
  const SystemOptions opt_;
  mutable std::mutex status_mu_;  // held only to swap or copy the two records
  Json update_status_ = {{"available", false}, {"checked", false}, {"latest", ""}, {"url", ""}, {"notes", ""}};
  Json runtime_status_ = {{"state", "idle"}, {"pct", 0}, {"error", ""}};
};

}  // namespace core
