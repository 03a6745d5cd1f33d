/*
 * Builds the context the handler groups share, creates the eight groups and has each one register
 * its request keys on the server. A request then reaches a group's operation through the wrapper
 * made in `route`, which turns the result or a ValueError into a reply. The groups draw on the
 * context for pushes, folders, the clock and the glossary terms. Registration has to be over
 * before the server starts, and the server is stopped before the groups are destroyed.
 */
#include "core/bridge/ipc_app.hpp"

#include "base/clock.hpp"
#include "base/value_error.hpp"
#include "core/bridge/bridge_options.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/bridge/handlers/glossary.hpp"
#include "core/foundation/paths.hpp"
#include "core/glossary/glossary.hpp"

namespace core {

using ipc_app_detail::logger;

namespace {

// An empty folder path counts as none given.
SharedOptions without_empty_paths(SharedOptions opt) {
  // The loop takes the addresses of the by-value copy's members, so `reset` changes what is
  // returned: a path set to "" becomes nullopt, and one that is already nullopt is skipped without
  // being dereferenced.
  for (auto* path : {&opt.project_dir, &opt.config_dir})
    if (*path && (*path)->empty()) path->reset();
  return opt;
}

}  // namespace

BridgeContext::BridgeContext(IpcServer& server, std::shared_ptr<History> history, std::shared_ptr<LiveConfig> live,
                             SharedOptions options)
    : server(server), history(std::move(history)), live(std::move(live)), opt(without_empty_paths(std::move(options))) {
  // Reads the member `opt`, since the parameter `options` has already been moved from here.
  set_glossary_terms(opt.glossary ? opt.glossary->canonical_terms() : opt.glossary_terms);
}

std::shared_ptr<const std::vector<std::string>> BridgeContext::glossary_terms() const {
  // The lock covers only the copy of the pointer; a caller goes on reading its own snapshot even
  // if the terms are replaced meanwhile.
  std::lock_guard lock(terms_mu_);
  return glossary_terms_;
}

void BridgeContext::set_glossary_terms(std::vector<std::string> terms) {
  // The new vector is built before the lock is taken, so readers never wait for the allocation.
  auto snapshot = std::make_shared<const std::vector<std::string>>(std::move(terms));
  std::lock_guard lock(terms_mu_);
  glossary_terms_ = std::move(snapshot);
}

void BridgeContext::push(const Json& message, const char* what) const {
  try {
    server.broadcast(message);
  } catch (...) {
    // The request's own work is done and stays done; only this page update is lost.
    logger().exception("ipc_app: не удалось разослать %s", std::string(what));
  }
}

bool BridgeContext::hotkeys_available() const {
  if (!opt.hotkeys_available) return true;
  try {
    return opt.hotkeys_available();
  } catch (...) {
    // Only a probe that answers may tell the pages that the hotkeys are gone.
    return true;
  }
}

const Clock& BridgeContext::clock() const { return opt.clock ? *opt.clock : system_clock(); }

std::optional<std::filesystem::path> BridgeContext::data_dir() const {
  try {
    return opt.data_dir ? opt.data_dir() : ensure_app_data_dir();
  } catch (const std::exception& e) {
    logger().debug("ipc_app: каталог данных недоступен: %s", std::string(e.what()));
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> BridgeContext::audio_dir() const {
  try {
    // An injected function's nullopt is final: the platform's folder is not tried after it.
    if (opt.audio_dir) return opt.audio_dir();
    // The qualifier is needed: unqualified, the name would find this member function and call it
    // again.
    return core::audio_dir();
  } catch (...) {
    // No folder means no recordings to list or remove; callers treat it as none kept.
    return std::nullopt;
  }
}

AppBridge::AppBridge(IpcServer& server, std::shared_ptr<History> history, std::shared_ptr<LiveConfig> live,
                     AppBridgeOptions options)
    : ctx_(server, std::move(history), std::move(live), std::move(options.shared)),
      settings_(std::make_unique<SettingsHandlers>(ctx_, std::move(options.settings))),
      history_(std::make_unique<HistoryHandlers>(ctx_, std::move(options.history))),
      dashboard_(std::make_unique<DashboardHandlers>(ctx_, std::move(options.dashboard))),
      feedback_(std::make_unique<FeedbackHandlers>(ctx_, std::move(options.feedback))),
      glossary_(std::make_unique<GlossaryHandlers>(ctx_)),
      transforms_(std::make_unique<TransformHandlers>(ctx_, std::move(options.transforms))),
      studio_(std::make_unique<StudioHandlers>(std::move(options.studio))),
      system_(std::make_unique<SystemHandlers>(ctx_, std::move(options.system))) {
  // One lane per group: a group's requests keep their order and never overlap each other.
  auto on_lane = [this](const char* lane, auto& group) {
    // Set before `register_keys`, because `route` reads it for each key the group registers.
    lane_ = lane;
    group.register_keys(*this);
  };
  on_lane("settings", *settings_);
  on_lane("system", *system_);
  on_lane("history", *history_);
  on_lane("dashboard", *dashboard_);
  on_lane("feedback", *feedback_);
  on_lane("glossary", *glossary_);
  on_lane("transforms", *transforms_);
  on_lane("studio", *studio_);
  // A key routed after this gets an empty lane name, which the server treats as having no lane.
  lane_.clear();
}

// The server's lanes may still be running a handler of these groups.
AppBridge::~AppBridge() { ctx_.server.stop(); }

void AppBridge::route(const std::string& key, Operation op, Cost cost) {
  // `lane_` is read now, not when a request arrives, so a key registered while it is "history"
  // keeps that lane after the field changes. The wrapper owns `op` and captures nothing of the
  // bridge itself.
  ctx_.server.register_handler(
      key,
      [op = std::move(op)](const Json& request) -> HandlerReply {
        try {
          Json data = op(request);
          if (data.is_null()) return HandlerReply();  // a reply without `data`
          return HandlerReply(std::move(data));
        } catch (const ValueError& e) {
          // The text is copied into the reply before the exception object goes away.
          return HandlerReply::refused(e.what());
        }
      },
      HandlerLane{lane_, cost == Cost::memory_read});
}

void AppBridge::set_update_status(const Json& status) { system_->set_update_status(status); }
void AppBridge::set_runtime_status(const Json& status) { system_->set_runtime_status(status); }
void AppBridge::set_last_transform(const Json& info) { transforms_->set_last_transform(info); }

}  // namespace core
