// settings.hpp: the bridge's settings group: the settings snapshot and every change the
// pages make to the configuration. A change is persisted to config.local.toml first, then
// set in the running configuration, then applied live where the application gave a hook;
// a refused value (ValueError) writes nothing. Also the theme, the microphone choice and
// monitor, pause, start with Windows, the onboarding marker and the user's filler words.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

class Fillers;

/// A live-apply hook: takes the new value, returns its result (nullopt: nothing).
using LiveHook = std::function<std::optional<Json>(const Json& value)>;

struct SettingsOptions {
  /// The user's filler words (none: their requests say the layer is absent).
  std::shared_ptr<Fillers> fillers;
  /// The live-apply hooks by setting name ("cleaning_mode", "strict_local", "paused",
  /// "autostart", "audio_device", "mic_monitor").
  std::map<std::string, LiveHook> apply;
  /// Whether the engine starts with Windows; none: unknown.
  std::function<bool()> autostart_status;
  /// Why a recognition model chosen by its name cannot be had by this engine ("": it can);
  /// none: it can.
  std::function<std::string()> named_model_unavailable;
  /// Whether recognition has loaded its model; none: it has.
  std::function<bool()> asr_ready;
};

/// The configured recognition model as the windows name it: the last part of a file or
/// folder path, the value itself for a model's name.
std::string model_display_name(const std::string& model);

struct SettableKey {
  const char* section;
  const char* key;
  enum Type { Bool, Text, Integer } type;
};
/// The only keys `cmd:set_config` may write.
const std::vector<SettableKey>& settable_keys();
/// The cleaning modes `cmd:set_cleaning_mode` accepts, in order.
const std::vector<std::string>& valid_modes();

class SettingsHandlers {
 public:
  SettingsHandlers(BridgeContext& ctx, SettingsOptions options) : ctx_(ctx), opt_(std::move(options)) {}

  /// get:settings get:theme cmd:set_theme cmd:set_audio_device cmd:mic_monitor
  /// cmd:onboarding_done cmd:set_cleaning_mode cmd:set_strict_local cmd:set_paused
  /// cmd:set_config cmd:set_autostart cmd:fillers_add cmd:fillers_remove
  void register_keys(AppBridge& router);

  Json settings();
  Json set_config(const std::string& section, const std::string& key, const Json& value);
  Json set_cleaning_mode(const std::string& mode);
  Json set_strict_local(bool value);
  Json set_paused(bool value);
  Json set_autostart(bool value);
  Json onboarding_done();
  Json set_audio_device(const std::string& name);
  Json mic_monitor(bool on);
  Json theme_info() const;
  Json set_theme(const std::string& value);
  Json fillers_add(const std::string& word);
  Json fillers_remove(const std::string& word);

 private:
  /// Writes one key into config.local.toml of the config folder (the program folder when
  /// there is none); a failure propagates.
  void persist(const std::string& section, const std::string& key, const Json& value);
  /// The live hook's result; none without a hook. A hook's failure is logged and rethrown.
  std::optional<Json> live(const std::string& name, const Json& value);
  /// For settings whose reply does not depend on the hook.
  void live_best_effort(const std::string& name, const Json& value);
  /// The start-with-Windows status, or null when there is no probe or it failed.
  Json autostart_status();

  BridgeContext& ctx_;
  const SettingsOptions opt_;
};

}  // namespace core
