#include "core/bridge/ipc_app.hpp"

#include <cmath>
#include <cstdlib>

#include "core/audio/audio_store.hpp"
#include "base/clock.hpp"
#include "core/foundation/config_writer.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/log.hpp"
#include "core/history/milestones.hpp"
#include "core/system/permissions.hpp"
#include "core/foundation/paths.hpp"
#include "base/pyfmt.hpp"
#include "base/pyval.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/history/stats.hpp"
#include "base/text.hpp"
#include "base/textdiff.hpp"

namespace core {

namespace ipc_app_detail {

log::Logger& logger() { return log::get("orvel.ipc_app"); }

const char* status_row(const Json& entry) {
  auto it = entry.find("status");
  if (it != entry.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "failed") return "error";
    if (s == "cancelled") return "cancel";
  }
  return "done";
}

std::string member_text(const Json& entry, const char* name, const std::string& dflt) {
  auto it = entry.find(name);
  if (it == entry.end() || ipc_fields::empty_like(*it)) return dflt;
  return to_text(*it);
}

}  // namespace ipc_app_detail

using ipc_app_detail::logger;
using ipc_app_detail::member_text;
using ipc_app_detail::status_row;

namespace {

std::string text_form(const Json& v) { return to_text(v); }

std::optional<long long> to_integer(const Json& v) { return try_to_int(v); }

}  // namespace

const std::vector<SettableKey>& settable_keys() {
  using T = SettableKey;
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
  static const std::vector<std::string> modes{"raw", "baseline", "minimal", "normal"};
  return modes;
}

namespace ipc_fields {

bool empty_like(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  return v.empty();  // arrays and objects
}

std::string text(const Json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end() || empty_like(*it)) return {};
  return text_form(*it);
}

bool flag(const Json& req, const char* name) {
  auto it = req.find(name);
  return it != req.end() && !empty_like(*it);
}

Json as_sent(const Json& req, const char* name) {
  auto it = req.find(name);
  return it == req.end() ? Json(nullptr) : *it;
}

long long integer(const Json& req, const char* name, long long dflt) {
  auto it = req.find(name);
  if (it == req.end() || empty_like(*it)) return dflt;
  if (it->is_array() || it->is_object()) throw std::invalid_argument(std::string(name) + ": ожидается целое число");
  auto v = to_integer(*it);
  if (!v) throw std::invalid_argument(std::string(name) + ": ожидается целое число");
  return *v;
}

}  // namespace ipc_fields

AppBridge::AppBridge(IpcServer& server, std::shared_ptr<History> history, Config& cfg, AppBridgeOptions options)
    : server_(server), history_(std::move(history)), cfg_(cfg), opt_(std::move(options)) {
  glossary_terms_ = opt_.glossary ? opt_.glossary->canonical_terms() : opt_.glossary_terms;
  // An empty folder or file path counts as none given.
  for (auto* path : {&opt_.project_dir, &opt_.config_dir, &opt_.milestones_path})
    if (*path && (*path)->empty()) path->reset();
  if (opt_.milestones_path) {
    achieved_ = milestones::load_achieved(*opt_.milestones_path);
    milestones_seeded_ = milestones::state_exists(*opt_.milestones_path);
  }
  register_all_();
}

// One handler per request key, in the order of the request table. Each reads only its own
// members, converts them and calls one operation.
void AppBridge::register_all_() {
  namespace f = ipc_fields;
  auto reg = [this](const std::string& key, std::function<Json(const Json&)> fn) {
    // A null result is a reply without `data`.
    server_.register_handler(key, [fn = std::move(fn)](const Json& req) -> std::optional<Json> {
      Json data = fn(req);
      if (data.is_null()) return std::nullopt;
      return data;
    });
  };
  auto list = [](const Json& r, const char* name) {
    Json v = f::as_sent(r, name);
    return f::empty_like(v) ? Json::array() : v;
  };
  auto object = [](const Json& r, const char* name) {
    Json v = f::as_sent(r, name);
    return f::empty_like(v) ? Json::object() : v;
  };
  reg("get:overview", [this](const Json&) { return overview(); });
  reg("get:settings", [this](const Json&) { return settings(); });
  reg("get:llm_models", [this](const Json&) { return list_llm_models(); });
  reg("get:theme", [this](const Json&) { return theme_info(); });
  reg("cmd:set_theme", [this](const Json& r) { return set_theme(f::text(r, "value")); });
  reg("get:hardware", [this](const Json&) { return hardware_info(); });
  reg("get:diagnostics", [this](const Json&) { return diagnostics(); });
  reg("get:audio_devices", [this](const Json&) { return audio_devices_info(); });
  reg("cmd:save_diagnostics", [this](const Json&) { return save_diagnostics(); });
  reg("cmd:set_audio_device", [this](const Json& r) { return set_audio_device(f::text(r, "value")); });
  reg("cmd:mic_monitor", [this](const Json& r) { return mic_monitor(f::flag(r, "value")); });
  reg("cmd:onboarding_done", [this](const Json&) { return onboarding_done(); });
  reg("get:permissions", [](const Json&) { return permissions::all_status(); });
  reg("cmd:open_settings_pane",
      [](const Json& r) { return Json{{"ok", permissions::open_settings_pane(f::text(r, "pane"))}}; });
  reg("cmd:request_permission",
      [](const Json& r) { return Json{{"ok", permissions::request_permission(f::text(r, "which"))}}; });
  reg("cmd:set_cleaning_mode", [this](const Json& r) { return set_cleaning_mode(f::text(r, "value")); });
  reg("cmd:set_strict_local", [this](const Json& r) { return set_strict_local(f::flag(r, "value")); });
  reg("cmd:set_paused", [this](const Json& r) { return set_paused(f::flag(r, "value")); });
  reg("cmd:set_config",
      [this](const Json& r) { return set_config(f::text(r, "section"), f::text(r, "key"), f::as_sent(r, "value")); });
  reg("cmd:set_autostart", [this](const Json& r) { return set_autostart(f::flag(r, "value")); });
  reg("cmd:clear_history", [this](const Json&) { return clear_history(); });
  reg("get:history",
      [this](const Json& r) { return history_list(f::text(r, "query"), f::integer(r, "limit", 100)); });
  reg("cmd:delete_history_entry", [this](const Json& r) { return delete_history_entry(f::text(r, "entry")); });
  reg("cmd:report_history_entry", [this](const Json& r) { return report_history_entry(f::text(r, "entry")); });
  reg("cmd:retry_cleanup", [this](const Json& r) { return retry_cleanup(f::text(r, "entry")); });
  reg("cmd:retry_transcript", [this](const Json& r) { return retry_transcript(f::text(r, "entry")); });
  reg("cmd:download_history_audio", [this](const Json& r) { return download_history_audio(f::text(r, "entry")); });
  reg("cmd:eval_correct", [this](const Json& r) { return eval_correct(f::text(r, "reference")); });
  reg("cmd:send_feedback", [this](const Json& r) {
    return send_feedback(f::text(r, "kind"), f::text(r, "text"), f::flag(r, "with_diag"));
  });
  reg("get:glossary", [this](const Json&) { return glossary_view(); });
  reg("get:glossary_export", [this](const Json&) { return glossary_export(); });
  reg("cmd:glossary_add",
      [this](const Json& r) { return glossary_add(f::text(r, "variant"), f::text(r, "canonical")); });
  reg("cmd:glossary_remove", [this](const Json& r) { return glossary_remove(f::text(r, "variant")); });
  reg("cmd:glossary_update", [this](const Json& r) {
    return glossary_update(f::text(r, "variant"), f::text(r, "new_variant"), f::text(r, "new_canonical"));
  });
  reg("cmd:glossary_add_set", [this](const Json& r) { return glossary_add_set(f::text(r, "set_id")); });
  reg("cmd:glossary_import", [this](const Json& r) { return glossary_import(f::text(r, "text")); });
  reg("cmd:glossary_learn",
      [this](const Json& r) { return glossary_learn(f::text(r, "variant"), f::text(r, "canonical")); });
  reg("cmd:glossary_suggest",
      [this](const Json& r) { return glossary_suggest(f::text(r, "before"), f::text(r, "after")); });
  reg("cmd:glossary_approve", [this](const Json& r) { return glossary_approve(f::text(r, "variant")); });
  reg("cmd:glossary_dismiss", [this](const Json& r) { return glossary_dismiss(f::text(r, "variant")); });
  reg("cmd:glossary_clear_user", [this](const Json&) { return glossary_clear_user(); });
  reg("get:contribution_preview", [this](const Json&) { return contribution_preview(); });
  reg("get:contribution_journal", [this](const Json&) { return contribution_journal(); });
  reg("cmd:contribute_flush", [this](const Json&) { return contribute_flush(); });
  reg("cmd:wipe_data", [this](const Json&) { return wipe_data(); });
  reg("cmd:fillers_add", [this](const Json& r) { return fillers_add(f::text(r, "word")); });
  reg("cmd:fillers_remove", [this](const Json& r) { return fillers_remove(f::text(r, "word")); });
  reg("get:transforms", [this](const Json&) { return transforms_view(); });
  reg("get:last_transform", [this](const Json&) { return last_transform_view(); });
  reg("cmd:transform_add", [this](const Json& r) {
    return transform_add(f::text(r, "title"), f::text(r, "prompt"), f::text(r, "hotkey"));
  });
  reg("cmd:transform_update", [this](const Json& r) {
    return transform_update(f::text(r, "tid"), f::text(r, "title"), f::text(r, "prompt"), f::text(r, "hotkey"));
  });
  reg("cmd:transform_remove", [this](const Json& r) { return transform_remove(f::text(r, "tid")); });
  reg("get:snippets", [this](const Json&) { return snippets_view(); });
  reg("cmd:snippet_add", [this](const Json& r) { return snippet_add(f::text(r, "trigger"), f::text(r, "text")); });
  reg("cmd:snippet_remove", [this](const Json& r) { return snippet_remove(f::text(r, "trigger")); });
  reg("get:update_status", [this](const Json&) { return update_status_info(); });
  reg("get:runtime_status", [this](const Json&) { return runtime_status_info(); });
  reg("cmd:retry_runtime", [this](const Json&) { return retry_runtime(); });
  reg("cmd:retry_asr", [this](const Json&) { return retry_asr(); });
  reg("cmd:open_url", [this](const Json& r) { return open_external(f::text(r, "url")); });
  reg("cmd:studio_transcribe", [this](const Json& r) {
    return studio_transcribe(f::text(r, "path"), f::text(r, "format"), f::as_sent(r, "vad"),
                             f::as_sent(r, "diarize"), f::as_sent(r, "num_speakers"));
  });
  reg("cmd:studio_transcribe_batch", [this, list](const Json& r) {
    return studio_transcribe_batch(list(r, "paths"), f::text(r, "format"), f::as_sent(r, "vad"),
                                   f::as_sent(r, "diarize"), f::as_sent(r, "num_speakers"));
  });
  reg("get:studio_queue", [this](const Json&) { return studio_queue(); });
  reg("cmd:studio_select", [this](const Json& r) { return studio_select(f::as_sent(r, "index")); });
  reg("get:studio_status", [this](const Json&) { return studio_status(); });
  reg("cmd:studio_cancel", [this](const Json&) { return studio_cancel(); });
  reg("cmd:studio_export", [this](const Json& r) { return studio_export(f::text(r, "format"), f::text(r, "out")); });
  reg("get:studio_result", [this](const Json&) { return studio_result(); });
  reg("cmd:studio_edit", [this, object](const Json& r) { return studio_edit(object(r, "edits")); });
  reg("cmd:studio_summarize", [this](const Json&) { return studio_summarize(); });
  reg("get:studio_summary", [this](const Json&) { return studio_summary(); });
  reg("cmd:studio_export_summary",
      [this](const Json& r) { return studio_export_summary(f::text(r, "format"), f::text(r, "out")); });
}

void AppBridge::persist_(const std::string& section, const std::string& key, const Json& value) {
  Json update = Json::object();
  update[section] = Json::object();
  update[section][key] = value;
  std::optional<std::filesystem::path> dir = opt_.config_dir ? opt_.config_dir : opt_.project_dir;
  save_local(update, dir);
}

std::optional<Json> AppBridge::live_(const std::string& name, const Json& value) {
  auto it = opt_.apply.find(name);
  if (it == opt_.apply.end() || !it->second) return std::nullopt;
  try {
    return it->second(value);
  } catch (...) {
    logger().exception("ipc_app: live-применение %s упало", name);
    throw;
  }
}

// For settings whose reply does not depend on the hook: its failure is logged by live_ and the
// request still succeeds.
void AppBridge::live_best_effort_(const std::string& name, const Json& value) {
  try {
    live_(name, value);
  } catch (...) {
  }
}

Json AppBridge::autostart_() {
  if (!opt_.autostart_status) return nullptr;
  try {
    return opt_.autostart_status();
  } catch (...) {
    return nullptr;
  }
}

Json AppBridge::settings() {
  const Config& c = cfg_;
  Json fillers = Json::array();
  if (opt_.fillers)
    for (const auto& e : opt_.fillers->entries()) fillers.push_back(e.to_json());
  Json terms = Json::array();
  for (std::size_t i = 0; i < glossary_terms_.size() && i < 3; ++i) terms.push_back(glossary_terms_[i]);
  const char* key_env = std::getenv(c.cloud.api_key_env.c_str());
  bool has_key = !c.cloud.api_key_env.empty() && key_env && *key_env;

  Json general = {{"sounds", c.feedback.sounds}, {"log_to_file", c.logging.to_file}, {"autostart", autostart_()},
                  {"theme", c.ui.theme},         {"typing_wpm", c.ui.typing_wpm}};
  Json dictation = {{"model", c.asr.model},
                    {"language", c.asr.language},
                    {"hotkey", c.hotkeys.push_to_talk},
                    {"cancel", c.hotkeys.cancel},
                    {"command_modifier", c.command.enabled ? c.command.modifier : std::string()},
                    {"paste_last", c.hotkeys.paste_last},
                    {"paste_raw", c.hotkeys.paste_raw},
                    {"handsfree", c.hotkeys.handsfree},
                    {"send_enter", c.insert.send_enter}};
  Json cleanup = {{"mode", c.cleanup.mode},         {"enabled", c.cleanup.enabled},
                  {"llm_model", c.llm.model},       {"llm_backend", c.llm.backend},
                  {"llm_model_id", c.llm.model_id}, {"warm_on_start", c.llm.warm_on_start},
                  {"fillers_enabled", c.fillers.enabled}, {"fillers", fillers}};
  Json glossary = {{"enabled", c.glossary.enabled},
                   {"terms", terms},
                   {"size", glossary_terms_.size()},
                   {"threshold", c.glossary.fuzzy_threshold}};
  Json privacy = {{"strict_local", c.cloud.strict_local}, {"command_enabled", c.command.enabled},
                  {"has_cloud_key", has_key}};
  Json history = {{"count", history_ ? history_->all_entries().size() : 0},
                  {"path", history_ ? history_->path().string() : std::string()},
                  {"keep_audio", c.storage.keep_audio}};
  Json contribute = {{"enabled", c.contribute.enabled}, {"domain", c.contribute.domain}};
  Json analytics = {{"enabled", c.analytics.enabled}};
  Json about = {{"version", opt_.version}, {"model", c.asr.model}, {"llm_model", c.llm.model},
                {"cloud_model", c.cloud.model}};
  return Json{{"general", general},   {"dictation", dictation},   {"cleanup", cleanup},
              {"glossary", glossary}, {"privacy", privacy},       {"history", history},
              {"contribute", contribute}, {"analytics", analytics}, {"about", about}};
}

Json AppBridge::set_config(const std::string& section, const std::string& key, const Json& value) {
  const SettableKey* row = nullptr;
  for (const auto& k : settable_keys())
    if (section == k.section && key == k.key) row = &k;
  if (!row) throw std::invalid_argument("настройка " + section + "." + key + " не редактируется из окна");
  Json converted;
  switch (row->type) {
    case SettableKey::Bool: converted = !ipc_fields::empty_like(value); break;
    case SettableKey::Text: converted = value.is_null() ? std::string() : text_form(value); break;
    case SettableKey::Integer: {
      auto v = (value.is_array() || value.is_object() || value.is_null()) ? std::nullopt : to_integer(value);
      if (!v) throw std::invalid_argument("настройка " + section + "." + key + " ожидает число");
      converted = *v;
      break;
    }
  }
  persist_(section, key, converted);
  cfg_.set_json(section, key, converted);
  return Json{{"section", section}, {"key", key}, {"value", converted}};
}

Json AppBridge::set_cleaning_mode(const std::string& mode) {
  bool valid = false;
  for (const auto& m : valid_modes()) valid = valid || m == mode;
  if (!valid) throw std::invalid_argument("режим чистки " + text::repr(mode) + " неизвестен (raw|baseline|minimal|normal)");
  persist_("cleanup", "mode", mode);
  cfg_.cleanup.mode = mode;
  live_best_effort_("cleaning_mode", mode);
  return Json{{"cleaning_mode", mode}};
}

Json AppBridge::set_strict_local(bool value) {
  persist_("cloud", "strict_local", value);
  cfg_.cloud.strict_local = value;
  live_best_effort_("strict_local", value);
  return Json{{"strict_local", value}};
}

Json AppBridge::set_paused(bool value) {
  paused_ = value;
  live_best_effort_("paused", value);
  return Json{{"paused", value}};
}

// The three replies below say what really happened: a failed hook or write is `ok` false
// with its text, so the page never shows a change that did not take place.
Json AppBridge::set_autostart(bool value) {
  try {
    live_("autostart", value);
  } catch (const std::exception& e) {
    return Json{{"autostart", value}, {"ok", false}, {"error", e.what()}};
  }
  return Json{{"autostart", value}, {"ok", true}};
}

Json AppBridge::onboarding_done() {
  try {
    persist_("app", "onboarding_done", true);
  } catch (const std::exception& e) {
    logger().exception("ipc_app: не удалось записать маркер онбординга");
    return Json{{"done", false}, {"ok", false}, {"error", e.what()}};
  }
  return Json{{"done", true}, {"ok", true}};
}

Json AppBridge::set_audio_device(const std::string& name) {
  persist_("audio", "device", name);
  cfg_.audio.device = name;
  std::optional<Json> result;
  try {
    result = live_("audio_device", name);
  } catch (const std::exception& e) {
    return Json{{"device", name}, {"ok", false}, {"error", e.what()}};
  }
  bool ok = !(result && result->is_boolean() && !result->get<bool>());
  return Json{{"device", name}, {"ok", ok}};
}

Json AppBridge::mic_monitor(bool on) {
  std::optional<Json> result;
  try {
    result = live_("mic_monitor", on);
  } catch (...) {
    return Json{{"monitor", on}, {"ok", true}};
  }
  bool ok = !(result && result->is_boolean() && !result->get<bool>());
  return Json{{"monitor", on}, {"ok", ok}};
}

namespace {

Json push_of(const char* type, const Json& record) {
  Json push = {{"type", type}};
  for (auto& [k, v] : record.items()) push[k] = v;
  return push;
}

Json run_retry(const std::function<Json()>& callback, const char* name) {
  if (!callback) return Json{{"ok", false}, {"error", "недоступно"}};
  try {
    Json result = callback();
    if (result.is_null() || result.empty()) return Json{{"ok", true}};
    return result;
  } catch (const std::exception& e) {
    logger().warning(std::string("ipc_app: ") + name + ": %s", std::string(e.what()));
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

void AppBridge::set_update_status(const Json& status) {
  {
    std::lock_guard lock(status_mu_);
    update_status_ = status;
  }
  try {
    server_.broadcast(push_of("update", status));
  } catch (...) {
    logger().exception("ipc_app: не удалось разослать статус обновления");
  }
}

void AppBridge::set_runtime_status(const Json& status) {
  {
    std::lock_guard lock(status_mu_);
    runtime_status_ = status;
  }
  try {
    server_.broadcast(push_of("runtime", status));
  } catch (...) {
    logger().exception("ipc_app: не удалось разослать статус рантайма");
  }
}

Json AppBridge::update_status_info() const {
  std::lock_guard lock(status_mu_);
  return update_status_;
}

Json AppBridge::runtime_status_info() const {
  std::lock_guard lock(status_mu_);
  return runtime_status_;
}

Json AppBridge::retry_runtime() { return run_retry(opt_.retry_runtime, "retry_runtime"); }
Json AppBridge::retry_asr() { return run_retry(opt_.retry_asr, "retry_asr"); }

Json AppBridge::theme_info() const { return Json{{"value", cfg_.ui.theme}}; }

Json AppBridge::set_theme(const std::string& value) {
  if (value != "system" && value != "dark" && value != "light")
    throw std::invalid_argument("тема " + text::repr(value) + " неизвестна (system|dark|light)");
  persist_("ui", "theme", value);
  cfg_.ui.theme = value;
  try {
    server_.broadcast(Json{{"type", "theme"}, {"value", value}});
  } catch (...) {
    logger().exception("ipc_app: не удалось разослать тему");
  }
  return Json{{"value", value}};
}

Json AppBridge::open_external(const std::string& url) {
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://"))
    throw std::invalid_argument("ссылка должна начинаться с http:// или https://");
  bool opened = false;
  if (opt_.open_url) opened = opt_.open_url(url);
  return Json{{"opened", opened}, {"url", url}};
}

// ---------------------------------------------------------------------------------------
// History feed

std::string _ymd(const Json& ts) {
  auto day = stats::parse_day(ts);
  if (!day) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", day->year, day->month, day->day);
  return buf;
}

std::string _hhmm(const Json& ts) {
  if (!stats::parse_day(ts)) return "";
  const std::string t = text_form(ts);
  // A date alone parses as midnight.
  if (t.size() == 10) return "00:00";
  // The parse has checked the form: one separator character (possibly not ASCII), the hour,
  // then ":" and the minute when the stamp has one.
  const auto lead = static_cast<unsigned char>(t[10]);
  const std::size_t at = 10 + (lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
  const std::string hh = t.substr(at, 2);
  if (t.size() >= at + 5 && t[at + 2] == ':') return hh + ":" + t.substr(at + 3, 2);
  return hh + ":00";
}

std::optional<std::filesystem::path> AppBridge::audio_dir_() const {
  try {
    if (opt_.audio_dir) return opt_.audio_dir();
    return core::audio_dir();
  } catch (...) {
    return std::nullopt;
  }
}

// The folder goes with everything in it; what cannot be removed is skipped so the rest still
// goes, and the first failure is returned for the caller to report.
std::optional<std::string> AppBridge::wipe_audio_dir_() {
  const auto dir = audio_dir_();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (!ec) return std::nullopt;
  const std::string failure = ec.message();
  std::vector<std::filesystem::path> left;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    left.push_back(it->path());
  for (const auto& path : left) std::filesystem::remove_all(path, ec);
  std::filesystem::remove(*dir, ec);
  if (!std::filesystem::exists(*dir, ec) && !ec) return std::nullopt;  // the second pass took it all
  logger().debug("ipc_app: не удалось очистить каталог аудио: %s", failure);
  return failure;
}

Json AppBridge::history_list(const std::string& query, long long limit) {
  std::vector<Json> entries;
  try {
    if (!text::strip(query).empty()) {
      entries = history_->search(query, limit);
    } else {
      auto all = history_->all_entries();
      for (auto it = all.rbegin(); it != all.rend() && static_cast<long long>(entries.size()) < limit; ++it)
        entries.push_back(std::move(*it));
    }
  } catch (const std::exception& e) {
    logger().warning("ipc_app: чтение истории не удалось: %s", std::string(e.what()));
    entries.clear();
  }
  auto dir = audio_dir_();
  Json rows = Json::array();
  for (const auto& e : entries) {
    std::string id = History::entry_id(e);
    std::string raw = member_text(e, "raw_text");
    std::string cleaned = member_text(e, "cleaned_text");
    bool has_audio = !member_text(e, "audio_file").empty() && dir && audio_store::exists(*dir, id);
    Json ts = e.contains("ts") ? e["ts"] : Json(nullptr);
    rows.push_back(Json{{"id", id},
                        {"time", _hhmm(ts)},
                        {"date", _ymd(ts)},
                        {"app", member_text(e, "target_window_title")},
                        {"status", status_row(e)},
                        {"mode", member_text(e, "mode", "raw")},
                        {"raw_text", raw},
                        {"cleaned_text", cleaned},
                        {"words", text::split(cleaned.empty() ? raw : cleaned).size()},
                        {"has_audio", has_audio}});
  }
  return Json{{"entries", rows}};
}

// The history is emptied first; recordings go only when that worked, so a failed clear never
// leaves entries whose audio is gone. Either failure is the request's error: the page is told.
int AppBridge::erase_history_() {
  int removed = 0;
  try {
    removed = history_->clear();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("не удалось очистить историю: ") + e.what());
  }
  if (auto failure = wipe_audio_dir_()) throw std::runtime_error("не удалось удалить записи: " + *failure);
  return removed;
}

Json AppBridge::clear_history() { return Json{{"removed", erase_history_()}}; }

Json AppBridge::delete_history_entry(const std::string& entry_id) {
  if (entry_id.empty()) return Json{{"ok", false}, {"error", "нельзя удалить"}};
  std::optional<Json> removed;
  try {
    removed = history_->delete_entry(entry_id);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
  if (!removed) return Json{{"ok", false}, {"error", "запись не найдена"}};
  auto dir = audio_dir_();
  // The recording's path is built only from a well-formed id.
  if (dir && !member_text(*removed, "audio_file").empty() && audio_store::is_valid_entry_id(entry_id))
    audio_store::delete_wav(*dir, entry_id);
  return Json{{"ok", true}, {"deleted", true}};
}

Json AppBridge::retry_cleanup(const std::string& entry_id) {
  if (!opt_.retry_cleanup) return Json{{"ok", false}, {"error", "недоступно"}};
  return opt_.retry_cleanup(entry_id);
}

Json AppBridge::retry_transcript(const std::string& entry_id) {
  if (!opt_.retry_transcript) return Json{{"ok", false}, {"error", "недоступно"}};
  return opt_.retry_transcript(entry_id);
}

Json AppBridge::download_history_audio(const std::string& entry_id) {
  if (!audio_store::is_valid_entry_id(entry_id)) return Json{{"ok", false}, {"error", "некорректный id записи"}};
  auto entry = history_->get(entry_id);
  if (!entry || member_text(*entry, "audio_file").empty())
    return Json{{"ok", false}, {"error", "нет сохранённого аудио для этой записи"}};
  auto dir = audio_dir_();
  if (!dir) return Json{{"ok", false}, {"error", "каталог аудио недоступен"}};
  try {
    auto source = audio_store::wav_path(*dir, entry_id);
    if (!source || !std::filesystem::exists(*source)) return Json{{"ok", false}, {"error", "файл аудио не найден"}};
    std::filesystem::path downloads = opt_.downloads_dir ? opt_.downloads_dir() : core::downloads_dir();
    std::filesystem::create_directories(downloads);
    auto target = downloads / ("Quillory-диктовка-" + entry_id + ".wav");
    std::filesystem::copy_file(*source, target, std::filesystem::copy_options::overwrite_existing);
    return Json{{"ok", true}, {"path", target.string()}};
  } catch (const std::exception& e) {
    logger().warning("ipc_app: скачивание аудио не удалось: %s", std::string(e.what()));
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// ---------------------------------------------------------------------------------------
// Fillers, snippets, the last transform

namespace {
constexpr const char* kNoFillers = "слой паразитов недоступен (ядро без IPC-оверлея)";
}  // namespace

Json AppBridge::fillers_add(const std::string& word) {
  if (!opt_.fillers) throw std::invalid_argument(kNoFillers);
  return Json{{"ok", true}, {"entry", opt_.fillers->add(word).to_json()}};
}

Json AppBridge::fillers_remove(const std::string& word) {
  if (!opt_.fillers) throw std::invalid_argument(kNoFillers);
  return Json{{"ok", true}, {"removed", opt_.fillers->remove(word)}};
}

// The preset store is not part of this build, so the views answer as without one.
namespace {
constexpr const char* kNoTransforms = "трансформы недоступны (ядро без IPC-оверлея)";
}  // namespace

Json AppBridge::transforms_view() const {
  return Json{{"available", false}, {"enabled", cfg_.transforms.enabled}, {"items", Json::array()}};
}

Json AppBridge::transform_add(const std::string&, const std::string&, const std::string&) {
  throw std::invalid_argument(kNoTransforms);
}

Json AppBridge::transform_update(const std::string&, const std::string&, const std::string&, const std::string&) {
  throw std::invalid_argument(kNoTransforms);
}

Json AppBridge::transform_remove(const std::string&) { throw std::invalid_argument(kNoTransforms); }

Json AppBridge::snippets_view() const {
  Json items = Json::array();
  if (opt_.snippets)
    for (const auto& s : opt_.snippets->all()) items.push_back(s.to_json());
  return Json{{"available", opt_.snippets != nullptr}, {"enabled", cfg_.snippets.enabled}, {"items", items}};
}

Json AppBridge::snippet_add(const std::string& trigger, const std::string& text) {
  if (!opt_.snippets) return Json{{"ok", false}, {"error", "недоступно"}};
  return Json{{"ok", true}, {"entry", opt_.snippets->add(trigger, text).to_json()}};
}

Json AppBridge::snippet_remove(const std::string& trigger) {
  if (!opt_.snippets) return Json{{"ok", false}, {"error", "недоступно"}};
  return Json{{"ok", true}, {"removed", opt_.snippets->remove(trigger)}};
}

void AppBridge::set_last_transform(const Json& info) {
  auto field = [&](const char* k) {
    auto it = info.find(k);
    return it == info.end() || it->is_null() ? std::string() : text_form(*it);
  };
  Json record = {{"name", field("name")}, {"before", field("before")}, {"after", field("after")}};
  {
    std::lock_guard lock(status_mu_);
    last_transform_ = record;
  }
  try {
    server_.broadcast(Json{{"type", "transform"}, {"name", record["name"]}});
  } catch (...) {
  }
}

Json AppBridge::last_transform_view() const {
  Json record;
  {
    std::lock_guard lock(status_mu_);
    record = last_transform_;
  }
  std::string before = record["before"], after = record["after"];
  Json diff = Json::array();
  if (!after.empty())
    for (const auto& seg : inline_diff(before, after)) diff.push_back(Json{{"op", seg.op}, {"text", seg.text}});
  return Json{{"name", record["name"]}, {"before", before}, {"after", after}, {"diff", diff}, {"has", !after.empty()}};
}

}  // namespace core
