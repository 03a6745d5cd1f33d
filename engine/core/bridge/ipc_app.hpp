// ipc_app.hpp: the window bridge, the engine's side of every request a page sends over the
// WebSocket server. `AppBridge` is a small router: at construction each handler group
// (handlers/: settings, history, dashboard, feedback, glossary, transforms, studio, system)
// registers its own request keys through it, and it turns a group's bad-input error
// (ValueError) into the failed reply. `BridgeContext` is what the groups share: the injected
// parts, the running configuration and the little state more than one group reads.
//
// Threading: every handler runs on the server thread `orvel-ipc`, one request at a time, so
// the context's state needs no lock; the records the application replaces from its own
// threads (update, runtime, last transform) are guarded inside their groups. The running
// configuration is shared with the application's threads as snapshots (LiveConfig): a
// handler reads one and publishes a changed copy, never writing a section in place.
// Failure: bad input is a ValueError whose text becomes the reply's `error`; any other
// failure of an operation is answered the same way by the server (see IpcServer).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/bridge/ipc.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"

namespace core {

class History;
class Fillers;
class Snippets;
class Transforms;
class Glossary;
class GlossaryContributor;
class Clock;
namespace usage_report {
class UsageReporter;
}
struct HardwareInfo;
namespace studio {
class StudioJobs;
}

/// A live-apply hook: takes the new value, returns its result (nullopt: nothing).
using LiveHook = std::function<std::optional<Json>(const Json& value)>;

struct AppBridgeOptions {
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> config_dir;
  std::shared_ptr<Fillers> fillers;
  std::shared_ptr<Snippets> snippets;
  std::shared_ptr<Transforms> transforms;  // the preset store (none: edits refused)
  std::vector<std::string> glossary_terms;
  std::map<std::string, LiveHook> apply;
  std::string version;
  std::function<bool()> autostart_status;
  /// Start a background retry and return at once with a result record (may be empty).
  std::function<Json()> retry_runtime;
  std::function<Json()> retry_asr;
  /// Opens a link in the default browser; true when it did.
  std::function<bool(const std::string& url)> open_url;
  /// Re-run cleanup or recognition of one history entry on a worker; answer at once.
  std::function<Json(const std::string& entry_id)> retry_cleanup;
  std::function<Json(const std::string& entry_id)> retry_transcript;
  /// The kept recordings' folder and the user's Downloads folder (defaults: the platform's).
  std::function<std::optional<std::filesystem::path>()> audio_dir;
  std::function<std::filesystem::path()> downloads_dir;

  /// The engine's glossary (shared with cleanup); none: the glossary requests say so.
  std::shared_ptr<Glossary> glossary;
  /// The contribution client (none: its requests answer as without one) and the usage
  /// reporter, whose identity the data wipe resets (optional).
  std::shared_ptr<GlossaryContributor> contributor;
  std::shared_ptr<usage_report::UsageReporter> usage_reporter;
  /// How many recent dictations the dashboard lists.
  int recent_limit = 6;
  /// The running engine's full diagnostic report; none: the bridge builds a plain one.
  std::function<std::string()> diagnostics_report;
  /// The microphones as rows {index, name, default}; none: an empty list.
  std::function<Json()> audio_devices;
  /// milestones.json in the data folder; none switches the dashboard's milestones off.
  std::optional<std::filesystem::path> milestones_path;
  /// Whether recognition is loaded and warmed; none counts as ready.
  std::function<bool()> asr_ready;
  /// Sends the human reference of the last dictation to the evaluation channel; answers at once.
  std::function<Json(const std::string& reference)> eval_correct;
  /// POST transport for feedback (URL, body, time-out in seconds) returning the response
  /// body; throws on failure. None: the built-in HTTP client.
  std::function<std::string(const std::string& url, const std::string& body, double timeout_s)> feedback_opener;

  // Seams for tests; the defaults are the system's.
  /// GET transport for the language-model manifest (URL, time-out in seconds); throws on failure.
  std::function<std::string(const std::string& url, double timeout_s)> manifest_fetch;
  /// Puts a text on the clipboard; true when it did.
  std::function<bool(const std::string& text)> clipboard;
  /// The per-user data folder, created (ensure_app_data_dir).
  std::function<std::filesystem::path()> data_dir;
  /// The folder of downloaded language models (llm_models_dir).
  std::function<std::filesystem::path()> llm_models_dir;
  /// Hardware detection for get:hardware (detect).
  std::function<HardwareInfo()> detect_hardware;
  /// Wall clock for feedback stamps and "today" (none: the system clock).
  std::shared_ptr<const Clock> clock;
  /// The transcription studio's queue; none: every studio request says the studio is absent.
  std::shared_ptr<studio::StudioJobs> studio_jobs;
};

/// What the handler groups share. Built once with the bridge and never replaced; after
/// construction it is touched only on the server thread.
struct BridgeContext {
  /// Empty folder and file paths among the options count as none given; the glossary's
  /// canonical terms replace `options.glossary_terms` when a glossary is given.
  BridgeContext(IpcServer& server, std::shared_ptr<History> history, std::shared_ptr<LiveConfig> live,
                AppBridgeOptions options);

  IpcServer& server;
  std::shared_ptr<History> history;
  /// The running configuration: read through `cfg()`, changed only through `live->update`.
  const std::shared_ptr<LiveConfig> live;
  const AppBridgeOptions opt;

  /// Dictation paused from the main page (set by settings, shown by the dashboard); not saved.
  bool paused = false;
  /// The canonical glossary terms (refreshed after every glossary change, shown by the
  /// settings snapshot and the dashboard).
  std::vector<std::string> glossary_terms;

  /// Sends `message` to every page. A push that cannot go out is logged with `what` and
  /// changes nothing the request did.
  void push(const Json& message, const char* what) const;
  /// The running configuration as it is now.
  std::shared_ptr<const Config> cfg() const { return live->get(); }
  /// The injected clock, else the system's.
  const Clock& clock() const;
  /// The data folder, created; none when it cannot be made.
  std::optional<std::filesystem::path> data_dir() const;
  /// The kept recordings' folder; none when it cannot be resolved.
  std::optional<std::filesystem::path> audio_dir() const;
};

class SettingsHandlers;
class HistoryHandlers;
class DashboardHandlers;
class FeedbackHandlers;
class GlossaryHandlers;
class TransformHandlers;
class StudioHandlers;
class SystemHandlers;

/// One request key's work: reads the request's own members, converts them and calls one
/// operation; its result is the reply's data (null: a reply without `data`).
using Operation = std::function<Json(const Json& request)>;

class AppBridge {
 public:
  /// Builds every handler group and registers its keys on `server`; starts nothing, writes nothing.
  AppBridge(IpcServer& server, std::shared_ptr<History> history, std::shared_ptr<LiveConfig> live,
            AppBridgeOptions options = {});
  ~AppBridge();
  AppBridge(const AppBridge&) = delete;
  AppBridge& operator=(const AppBridge&) = delete;

  /// Registers `op` under `key` (replacing an earlier one). A ValueError it throws becomes
  /// the failed reply with the error's text; every other failure goes on to the server.
  void route(const std::string& key, Operation op);

  IpcServer& server() { return ctx_.server; }
  bool paused() const { return ctx_.paused; }
  BridgeContext& context() { return ctx_; }

  // The application's calls from its own threads: each record is replaced whole and pushed.
  void set_update_status(const Json& status);
  void set_runtime_status(const Json& status);
  /// Keeps `name`, `before` and `after` of `info` (a transform that was inserted) and pushes
  /// "transform" with the name.
  void set_last_transform(const Json& info);

  // The groups, each with the operations behind its keys.
  SettingsHandlers& settings() { return *settings_; }
  HistoryHandlers& history() { return *history_; }
  DashboardHandlers& dashboard() { return *dashboard_; }
  FeedbackHandlers& feedback() { return *feedback_; }
  GlossaryHandlers& glossary() { return *glossary_; }
  TransformHandlers& transforms() { return *transforms_; }
  StudioHandlers& studio() { return *studio_; }
  SystemHandlers& system() { return *system_; }

 private:
  BridgeContext ctx_;
  std::unique_ptr<SettingsHandlers> settings_;
  std::unique_ptr<HistoryHandlers> history_;
  std::unique_ptr<DashboardHandlers> dashboard_;
  std::unique_ptr<FeedbackHandlers> feedback_;
  std::unique_ptr<GlossaryHandlers> glossary_;
  std::unique_ptr<TransformHandlers> transforms_;
  std::unique_ptr<StudioHandlers> studio_;
  std::unique_ptr<SystemHandlers> system_;
};

}  // namespace core
