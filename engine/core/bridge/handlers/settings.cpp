// settings.cpp: the settings snapshot and the changes the pages make to the configuration.
#include "core/bridge/handlers/settings.hpp"

#include <cstdlib>

#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "base/value_error.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/bridge/switch_value.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/foundation/config_writer.hpp"
#include "core/history/history.hpp"
#include "platform/environment.hpp"

namespace core {

using ipc_app_detail::logger;

namespace {
// Answers the settings requests and applies the changes the pages ask for. register_keys ties each
// request to a method. Most setters check the value, write it through persist, update the running
// Config in ctx_.live and then call an optional hook through live or live_best_effort. That order
// matters: a refused value or a failed write throws before the running configuration is touched.
// Pause, autostart and the microphone monitor write no configuration, and the onboarding marker
// goes only to the file. The snapshot is built from one held Config, so its configuration values
// agree with each other.
constexpr const char* kNoFillers = "слой паразитов недоступен (ядро без IPC-оверлея)";

/// False only when a live hook answered false (no microphone could be opened, say).
bool hook_succeeded(const std::optional<Json>& result) {
  // A missing hook, a hook that returned nothing and a non-boolean answer all count as success.
  // Only a JSON boolean false is a failure, so a hook must answer exactly that to turn `ok` off.
  return !(result && result->is_boolean() && !result->get<bool>());
}
}  // namespace

// The type in each row picks the conversion set_config applies. Settings that need their own check
// or a live hook, such as ui.theme, cleanup.mode, cloud.strict_local and audio.device, are not
// listed, so set_config refuses them and they change only through their own commands.
const std::vector<SettableKey>& settable_keys() {
  using T = SettableKey;
  // Built once on the first call. The rows hold plain pointers, so the section and key must be
  // string literals or other text that lives as long as the program.
  static const std::vector<SettableKey> keys{
      {"feedback", "sounds", T::Bool},      {"logging", "to_file", T::Bool},      {"cleanup", "enabled", T::Bool},
      {"fillers", "enabled", T::Bool},      {"llm", "warm_on_start", T::Bool},    {"llm", "backend", T::Text},
      {"llm", "model_id", T::Text},         {"glossary", "enabled", T::Bool},     {"glossary", "smart_learning", T::Bool},
      {"transforms", "enabled", T::Bool},   {"snippets", "enabled", T::Bool},     {"hotkeys", "handsfree", T::Bool},
      {"hotkeys", "push_to_talk", T::Text}, {"insert", "send_enter", T::Bool},    {"storage", "keep_audio", T::Bool},
      {"command", "enabled", T::Bool},      {"contribute", "enabled", T::Bool},   {"analytics", "enabled", T::Bool},
      {"asr", "model", T::Text},            {"asr", "language", T::Text},         {"ui", "typing_wpm", T::Integer},
  };
  return keys;
}

const std::vector<std::string>& valid_modes() {
  // Copied from CleanupCfg::kModes, so a mode added there is accepted by set_cleaning_mode without
  // a change to its check.
  static const std::vector<std::string> modes(CleanupCfg::kModes.begin(), CleanupCfg::kModes.end());
  return modes;
}

// The lambdas capture `this`, so this object has to outlive every request the router may still
// dispatch.
void SettingsHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("get:settings", [this](const Json&) { return settings(); });
  // theme_info reads one value from the configuration in memory, with no file access and no hook.
  // Work that can block would no longer fit the memory_read cost.
  router.route("get:theme", [this](const Json&) { return theme_info(); }, AppBridge::Cost::memory_read);
  router.route("cmd:set_theme", [this](const Json& r) { return set_theme(f::text(r, "value")); });
  router.route("cmd:set_audio_device", [this](const Json& r) { return set_audio_device(f::text(r, "value")); });
  router.route("cmd:mic_monitor", [this](const Json& r) { return mic_monitor(f::flag(r, "value")); });
  router.route("cmd:onboarding_done", [this](const Json&) { return onboarding_done(); });
  router.route("cmd:set_cleaning_mode", [this](const Json& r) { return set_cleaning_mode(f::text(r, "value")); });
  // Switches: the text "false" (and "0", "no", "off") is off, not a non-empty text.
  router.route("cmd:set_strict_local",
               [this](const Json& r) { return set_strict_local(switch_value(f::as_sent(r, "value"))); });
  router.route("cmd:set_paused", [this](const Json& r) { return set_paused(switch_value(f::as_sent(r, "value"))); });
  // The value goes on exactly as sent, because its conversion depends on the row that set_config
  // has yet to find.
  router.route("cmd:set_config", [this](const Json& r) {
    return set_config(f::text(r, "section"), f::text(r, "key"), f::as_sent(r, "value"));
  });
  router.route("cmd:set_autostart", [this](const Json& r) { return set_autostart(switch_value(f::as_sent(r, "value"))); });
  router.route("cmd:fillers_add", [this](const Json& r) { return fillers_add(f::text(r, "word")); });
  router.route("cmd:fillers_remove", [this](const Json& r) { return fillers_remove(f::text(r, "word")); });
}

// Wraps the value in its section before saving: set_theme("dark") produces {"ui": {"theme":
// "dark"}}. Only the named key is in the update. Callers rely on a failure being thrown from here,
// since they change the running configuration only after this returns.
void SettingsHandlers::persist(const std::string& section, const std::string& key, const Json& value) {
  Json update = Json::object();
  update[section] = Json::object();
  update[section][key] = value;
  const auto& opt = ctx_.opt;
  save_local(update, opt.config_dir ? opt.config_dir : opt.project_dir);
}

std::optional<Json> SettingsHandlers::live(const std::string& name, const Json& value) {
  auto it = opt_.apply.find(name);
  // An entry can exist and still hold an empty std::function, and calling that would throw, so
  // both cases count as no hook. The caller can't tell nullopt here from a hook that returned
  // nothing.
  if (it == opt_.apply.end() || !it->second) return std::nullopt;
  try {
    return it->second(value);
  } catch (...) {
    logger().exception("ipc_app: live-применение %s упало", name);
    throw;
  }
}

// The hook's answer is dropped along with its exceptions, so even an answer of false does not
// reach the reply.
void SettingsHandlers::live_best_effort(const std::string& name, const Json& value) {
  try {
    live(name, value);
  } catch (...) {
    // Logged by live(); the setting is already saved and set, so the request still succeeds
    // and the hook applies it at the next start.
  }
}

Json SettingsHandlers::autostart_status() {
  // nullptr becomes JSON null, which keeps "unknown" apart from a definite false.
  if (!opt_.autostart_status) return nullptr;
  try {
    return opt_.autostart_status();
  } catch (...) {
    // Unknown is shown as unknown (null); nothing was changed by asking.
    return nullptr;
  }
}

// Strips trailing separators, then keeps what follows the last one. "C:\models\large\" loses its
// last backslash, the cut falls after "models", and "large" is returned. A value without
// separators comes back unchanged, and so does an empty one.
std::string model_display_name(const std::string& model) {
  // Both separators: a Windows path typed into the file reads the same on every system.
  std::string_view rest = model;
  while (rest.size() > 1 && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const std::size_t cut = rest.find_last_of("/\\");
  // The loop above stops at one character, so a value made only of separators ends as a single
  // one. The second test returns that character instead of an empty name.
  if (cut == std::string_view::npos || cut + 1 == rest.size()) return std::string(rest);
  return std::string(rest.substr(cut + 1));
}

// Gathers the whole snapshot for the settings page. Parts that the application did not supply get
// neutral values (an empty list, zero, empty text or null) so the reply keeps the same shape.
Json SettingsHandlers::settings() {
  // The local shared_ptr keeps the Config behind `c` alive until the reply is built, even if a
  // setter updates the configuration meanwhile.
  const std::shared_ptr<const Config> snapshot = ctx_.cfg();
  const Config& c = *snapshot;
  const auto& opt = ctx_.opt;
  const auto terms_snapshot = ctx_.glossary_terms();
  const std::vector<std::string>& terms_all = *terms_snapshot;
  Json fillers = Json::array();
  if (opt_.fillers)
    for (const auto& e : opt_.fillers->entries()) fillers.push_back(e.to_json());
  Json terms = Json::array();
  // The page gets at most three terms as a sample, while `size` below carries the full count: with
  // 120 terms it receives 3 and the number 120.
  for (std::size_t i = 0; i < terms_all.size() && i < 3; ++i) terms.push_back(terms_all[i]);
  // Only the presence of the key is reported; its value stays out of the reply. An empty variable
  // name skips the lookup, and a variable set to empty text counts as no key.
  const auto key_env = c.cloud.api_key_env.empty() ? std::nullopt : platform::env_value(c.cloud.api_key_env);
  bool has_key = key_env && !key_env->empty();

  Json general = {{"sounds", c.feedback.sounds}, {"log_to_file", c.logging.to_file}, {"autostart", autostart_status()},
                  {"theme", c.ui.theme},         {"typing_wpm", c.ui.typing_wpm}};
  const std::string unavailable = opt_.named_model_unavailable ? opt_.named_model_unavailable() : std::string();
  const bool asr_ready = !opt_.asr_ready || opt_.asr_ready();
  // command_modifier is sent as empty text while command mode is off, although the configured
  // modifier stays in the Config.
  Json dictation = {{"model", c.asr.model},
                    {"model_name", model_display_name(c.asr.model)},
                    {"model_unavailable", unavailable},
                    {"language", c.asr.language},
                    {"hotkey", c.hotkeys.push_to_talk},
                    {"cancel", c.hotkeys.cancel},
                    {"command_modifier", c.command.enabled ? c.command.modifier : std::string()},
                    {"paste_last", c.hotkeys.paste_last},
                    {"paste_raw", c.hotkeys.paste_raw},
                    {"handsfree", c.hotkeys.handsfree},
                    {"send_enter", c.insert.send_enter},
                    {"hotkeys_available", ctx_.hotkeys_available()}};
  Json cleanup = {{"mode", c.cleanup.mode},         {"enabled", c.cleanup.enabled},
                  {"llm_model", c.llm.model},       {"llm_backend", c.llm.backend},
                  {"llm_model_id", c.llm.model_id}, {"warm_on_start", c.llm.warm_on_start},
                  {"fillers_enabled", c.fillers.enabled}, {"fillers", fillers}};
  Json glossary = {{"enabled", c.glossary.enabled},
                   {"terms", terms},
                   {"size", terms_all.size()},
                   {"threshold", c.glossary.fuzzy_threshold}};
  Json privacy = {{"strict_local", c.cloud.strict_local}, {"command_enabled", c.command.enabled},
                  {"has_cloud_key", has_key}};
  const auto& history_store = ctx_.history;
  Json history = {{"count", history_store ? count_entries(*history_store) : 0},
                  {"path", history_store ? path_utf8(history_store->path()) : std::string()},
                  {"keep_audio", c.storage.keep_audio}};
  Json contribute = {{"enabled", c.contribute.enabled}, {"domain", c.contribute.domain}};
  Json analytics = {{"enabled", c.analytics.enabled}};
  Json about = {{"version", opt.version},         {"model", c.asr.model}, {"model_name", model_display_name(c.asr.model)},
                {"asr_ready", asr_ready},           {"llm_model", c.llm.model}, {"cloud_model", c.cloud.model}};
  return Json{{"general", general},   {"dictation", dictation},   {"cleanup", cleanup},
              {"glossary", glossary}, {"privacy", privacy},       {"history", history},
              {"contribute", contribute}, {"analytics", analytics}, {"about", about}};
}

// Finds the row, converts the value to its type, saves it and sets it in the running Config. No
// live hook is called on this path.
Json SettingsHandlers::set_config(const std::string& section, const std::string& key, const Json& value) {
  const SettableKey* row = nullptr;
  // There is no early exit, so with a repeated pair the last row would win; the pairs in the table
  // are unique.
  for (const auto& k : settable_keys())
    if (section == k.section && key == k.key) row = &k;
  if (!row) throw ValueError("настройка " + section + "." + key + " не редактируется из окна");
  Json converted;
  // Conversion comes before persist, so a value that can't be converted throws while the file and
  // the running Config are still unchanged.
  switch (row->type) {
    case SettableKey::Bool: converted = switch_value(value); break;
    // A null is stored as empty text instead of being passed to to_text.
    case SettableKey::Text: converted = value.is_null() ? std::string() : to_text(value); break;
    case SettableKey::Integer: {
      // Lists, objects and null are turned away before try_to_int is asked, and end in the same
      // error as a value it can't convert.
      auto v = (value.is_array() || value.is_object() || value.is_null()) ? std::nullopt : try_to_int(value);
      if (!v) throw ValueError("настройка " + section + "." + key + " ожидает число");
      converted = *v;
      break;
    }
  }
  persist(section, key, converted);
  ctx_.live->update([&](Config& c) { c.set_json(section, key, converted); });
  // Returns the converted value, not the one sent: the text "off" for a Bool key comes back as
  // false.
  return Json{{"section", section}, {"key", key}, {"value", converted}};
}

Json SettingsHandlers::set_cleaning_mode(const std::string& mode) {
  bool valid = false;
  // The match is exact, including case, so "Normal" is refused while "normal" passes.
  for (const auto& m : valid_modes()) valid = valid || m == mode;
  // The names in brackets are written by hand and have to be kept in step with CleanupCfg::kModes.
  if (!valid) throw ValueError("режим чистки " + text::repr(mode) + " неизвестен (raw|baseline|minimal|normal)");
  persist("cleanup", "mode", mode);
  ctx_.live->update([&](Config& c) { c.cleanup.mode = mode; });
  live_best_effort("cleaning_mode", mode);
  return Json{{"cleaning_mode", mode}};
}

// If persist throws, the running value stays as it was and the hook is not called. Once both are
// set, a failing hook does not undo them.
Json SettingsHandlers::set_strict_local(bool value) {
  persist("cloud", "strict_local", value);
  ctx_.live->update([&](Config& c) { c.cloud.strict_local = value; });
  live_best_effort("strict_local", value);
  return Json{{"strict_local", value}};
}

Json SettingsHandlers::set_paused(bool value) {
  // Pause lives only in the shared context; nothing is written to the configuration file.
  ctx_.paused = value;
  live_best_effort("paused", value);
  return Json{{"paused", value}};
}

// The replies below say what really happened: a failed hook or write is `ok` false with its
// text, so the page never shows a change that did not take place.
Json SettingsHandlers::set_autostart(bool value) {
  // Built before the hook runs because the success and the failure reply both carry it. The choice
  // itself is not saved in the configuration; the settings snapshot reads it back through
  // autostart_status.
  const Json subject = {{"autostart", value}};
  try {
    live("autostart", value);
  } catch (const std::exception& e) {
    return reply::about(subject, reply::fail(e.what()));
  }
  return reply::about(subject, reply::ok());
}

// A failed write becomes a reply with `done` false and the error text instead of an exception. The
// running Config is not updated with the marker.
Json SettingsHandlers::onboarding_done() {
  try {
    persist("app", "onboarding_done", true);
  } catch (const std::exception& e) {
    logger().exception("ipc_app: не удалось записать маркер онбординга");
    return reply::about({{"done", false}}, reply::fail(e.what()));
  }
  return reply::about({{"done", true}}, reply::ok());
}

// A failed save leaves as an exception, whereas a hook that throws or answers false only makes
// `ok` false. By then the name is already saved and set, so it remains the configured device.
Json SettingsHandlers::set_audio_device(const std::string& name) {
  persist("audio", "device", name);
  ctx_.live->update([&](Config& c) { c.audio.device = name; });
  const Json subject = {{"device", name}};
  std::optional<Json> result;
  try {
    result = live("audio_device", name);
  } catch (const std::exception& e) {
    return reply::about(subject, reply::fail(e.what()));
  }
  return reply::about(subject, reply::outcome(hook_succeeded(result)));
}

// Purely a live action, with nothing saved. A hook answering false gives `ok` false; a missing
// hook or one that threw leaves `result` empty, which hook_succeeded takes as success.
Json SettingsHandlers::mic_monitor(bool on) {
  std::optional<Json> result;
  try {
    result = live("mic_monitor", on);
  } catch (...) {
    // Logged by live(); only an answered false means the monitor could not start.
  }
  return reply::about({{"monitor", on}}, reply::outcome(hook_succeeded(result)));
}

// Asked on every page's start and theme change, on the server thread: built member by member,
// as an initializer list builds each part twice.
Json SettingsHandlers::theme_info() const {
  Json info = Json::object();
  info.emplace("value", ctx_.cfg()->ui.theme);
  return info;
}

Json SettingsHandlers::set_theme(const std::string& value) {
  if (value != "system" && value != "dark" && value != "light")
    throw ValueError("тема " + text::repr(value) + " неизвестна (system|dark|light)");
  persist("ui", "theme", value);
  ctx_.live->update([&](Config& c) { c.ui.theme = value; });
  // Pushed after the update, so a page that reacts by asking get:theme already reads the new
  // value.
  ctx_.push(Json{{"type", "theme"}, {"value", value}}, "тему");
  return Json{{"value", value}};
}

Json SettingsHandlers::fillers_add(const std::string& word) {
  if (!opt_.fillers) throw ValueError(kNoFillers);
  // The entry shown to the page is the one add returned, not the text that was sent.
  return reply::ok({{"entry", opt_.fillers->add(word).to_json()}});
}

Json SettingsHandlers::fillers_remove(const std::string& word) {
  if (!opt_.fillers) throw ValueError(kNoFillers);
  // `ok` is true whatever remove answers; whether a word was removed is told only by `removed`.
  return reply::ok({{"removed", opt_.fillers->remove(word)}});
}

}  // namespace core
