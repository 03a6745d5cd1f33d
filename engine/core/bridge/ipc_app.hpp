// ipc_app.hpp: the window bridge, the engine's side of every request a page sends over the
// WebSocket server. `AppBridge` is a small router: at construction each handler group
// (handlers/: settings, history, dashboard, feedback, glossary, transforms, studio, system)
// is built with its own options, registers its own request keys through it, and it turns a
// group's bad-input error (ValueError) into the failed reply. `BridgeContext` is what the
// groups share: the server, the history, the running configuration, the injected parts more
// than one group uses (SharedOptions) and the little state more than one group reads.
//
// Threading: each group's handlers run on the group's own lane of the server (see IpcServer),
// one request of the group at a time in the order the pages sent them, so a group's own state
// needs no lock; groups run beside each other, so what the context shares between them is
// guarded here (the pause flag, the glossary terms), and the records the application replaces
// from its own threads (update, runtime, last transform) are guarded inside their groups. A few
// reads of memory only (the theme, the update and runtime records, the last transform) are
// answered on the server thread itself. The running
// configuration is shared with the application's threads as snapshots (LiveConfig): a
// handler reads one and publishes a changed copy, never writing a section in place.
// Failure: bad input is a ValueError whose text becomes the reply's `error`; any other
// failure of an operation is answered the same way by the server (see IpcServer).
#pragma once

#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/bridge/ipc.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"

namespace core {

class History;
class Glossary;
class GlossaryContributor;
class Clock;
struct HardwareInfo;

/// What more than one handler group reads; each group's own seams are in its options
/// (handlers/<group>.hpp), and AppBridgeOptions (bridge_options.hpp) gathers them all.
struct SharedOptions {
  /// The program folder and the config folder: settings are written into the config folder
  /// (the program folder when there is none), feedback is kept in it.
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> config_dir;
  std::string version;
  /// The canonical glossary terms shown without a glossary.
  std::vector<std::string> glossary_terms;
  /// The engine's glossary (shared with cleanup); none: the glossary requests say so.
  std::shared_ptr<Glossary> glossary;
  /// The contribution client; none: its requests answer as without one.
  std::shared_ptr<GlossaryContributor> contributor;
  /// The kept recordings' folder and the user's Downloads folder (defaults: the platform's).
  std::function<std::optional<std::filesystem::path>()> audio_dir;
  std::function<std::filesystem::path()> downloads_dir;
  /// The running engine's full diagnostic report; none: the bridge builds a plain one.
  std::function<std::string()> diagnostics_report;
  /// Whether the global hotkeys can work on this system (false once their start found no
  /// hook facility); none counts as available.
  std::function<bool()> hotkeys_available;

  // Seams for tests; the defaults are the system's.
  /// The per-user data folder, created (ensure_app_data_dir).
  std::function<std::filesystem::path()> data_dir;
  /// Hardware detection for get:hardware and the plain report (detect).
  std::function<HardwareInfo()> detect_hardware;
  /// Wall clock for feedback stamps and "today" (none: the system clock).
  std::shared_ptr<const Clock> clock;
};

struct AppBridgeOptions;

/// What the handler groups share. Built once with the bridge and never replaced; its mutable
/// state is safe from every group's lane.
struct BridgeContext {
  /// Empty folder paths among the options count as none given; the glossary's canonical
  /// terms replace `options.glossary_terms` when a glossary is given.
  BridgeContext(IpcServer& server, std::shared_ptr<History> history, std::shared_ptr<LiveConfig> live,
                SharedOptions options);

  IpcServer& server;
  std::shared_ptr<History> history;
  /// The running configuration: read through `cfg()`, changed only through `live->update`.
  const std::shared_ptr<LiveConfig> live;
  const SharedOptions opt;

  /// Dictation paused from the main page (set by settings, shown by the dashboard); not saved.
  std::atomic<bool> paused{false};
  /// The canonical glossary terms (refreshed after every glossary change, shown by the
  /// settings snapshot and the dashboard), as one snapshot replaced whole.
  std::shared_ptr<const std::vector<std::string>> glossary_terms() const;
  void set_glossary_terms(std::vector<std::string> terms);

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
  /// The hotkeys probe's answer; true without a probe or when it fails.
  bool hotkeys_available() const;

 private:
  mutable std::mutex terms_mu_;
  std::shared_ptr<const std::vector<std::string>> glossary_terms_;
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
  /// Builds every handler group with its options and registers its keys on `server`; starts
  /// nothing, writes nothing. Destroying the bridge stops the server, which runs its handlers.
  AppBridge(IpcServer& server, std::shared_ptr<History> history, std::shared_ptr<LiveConfig> live,
            AppBridgeOptions options);
  ~AppBridge();
  AppBridge(const AppBridge&) = delete;
  AppBridge& operator=(const AppBridge&) = delete;

  /// How a key's operation runs: on its group's lane, or (`memory_read`: it reads memory only,
  /// safely beside the group's other operations) on the server thread when the page has
  /// nothing of the group still running.
  enum class Cost { work, memory_read };

  /// Registers `op` under `key` (replacing an earlier one) on the lane of the group being
  /// registered. A ValueError it throws becomes the failed reply with the error's text; every
  /// other failure goes on to the server.
  void route(const std::string& key, Operation op, Cost cost = Cost::work);

  IpcServer& server() { return ctx_.server; }
  bool paused() const { return ctx_.paused.load(); }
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
  std::string lane_;  // the lane of the group whose keys are being registered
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
