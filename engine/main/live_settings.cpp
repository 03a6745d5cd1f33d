// live_settings.cpp: the live setters and the diagnostic report.
#include "main/live_settings.hpp"

#include "base/log.hpp"
#include "base/pyval.hpp"
#include "core/foundation/logsetup.hpp"
#include "core/foundation/paths.hpp"
#include "core/foundation/version.hpp"
#include "core/history/stats.hpp"
#include "core/system/autostart.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

/// A device value from the windows as configuration text ("" = the system default).
std::string _device_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return core::to_text(v);
}

/// The recorder's microphone as the level monitor's start takes it: the system default as
/// none (the monitor keeps its own), anything else as configuration text.
std::optional<core::DeviceValue> _monitor_device(const core::DeviceValue& d) {
  if (std::holds_alternative<std::monostate>(d)) return std::nullopt;
  return core::DeviceValue(core::device_text(d));
}

}  // namespace

LiveSettings::LiveSettings(Deps deps) : deps_(std::move(deps)) {}

std::map<std::string, LiveSetter> LiveSettings::apply_table() {
  std::map<std::string, LiveSetter> table;
  table["cleaning_mode"] = [this](const Json& v) -> std::optional<Json> {
    deps_.cleanup->set_mode(core::parse_cleanup_mode(v.is_string() ? v.get<std::string>() : core::to_text(v)));
    return std::nullopt;
  };
  table["paused"] = [this](const Json& v) -> std::optional<Json> {
    paused_.store(core::truthy(v));
    return std::nullopt;
  };
  table["autostart"] = [](const Json& v) -> std::optional<Json> {
    if (core::truthy(v)) core::autostart::enable();
    else core::autostart::disable();
    return std::nullopt;
  };
  table["audio_device"] = [this](const Json& v) -> std::optional<Json> {
    std::optional<bool> r = apply_audio_device(_device_text(v));
    return r ? std::optional<Json>(*r) : std::nullopt;
  };
  table["mic_monitor"] = [this](const Json& v) -> std::optional<Json> { return Json(apply_mic_monitor(core::truthy(v))); };
  // Command Mode reads strict local operation at every run: switching it on keeps the
  // selection off the hosted service from the next command on, not only after a restart.
  if (deps_.set_strict_local)
    table["strict_local"] = [this](const Json& v) -> std::optional<Json> {
      deps_.set_strict_local(core::truthy(v));
      return std::nullopt;
    };
  return table;
}

std::optional<bool> LiveSettings::apply_audio_device(const std::string& name) {
  // The recorder reads its device when the next recording starts; nothing is reopened here.
  deps_.recorder->set_device(name);
  if (!deps_.mic_monitor) return std::nullopt;
  deps_.mic_monitor->set_device(name);
  if (deps_.mic_monitor->is_active())
    return deps_.mic_monitor->start(name.empty() ? std::nullopt : std::optional<core::DeviceValue>(name));
  return std::nullopt;
}

bool LiveSettings::apply_mic_monitor(bool on) {
  if (!deps_.mic_monitor) return false;
  if (on) return deps_.mic_monitor->start(_monitor_device(deps_.recorder->device()));
  deps_.mic_monitor->stop();
  return true;
}

std::string LiveSettings::diagnostic_report() {
  namespace diag = core::diagnostics;
  diag::ReportInputs in;
  in.hw = deps_.hw();  // none before the start-up check: the report detects afresh
  diag::LiveApp live;
  live.asr_loaded = deps_.asr_loaded();
  live.hotkeys_running = deps_.hotkeys_running();
  in.app = live;
  if (auto ring = core::get_ring()) in.recent_errors = ring->records();
  in.usage = deps_.history ? core::summarize_history(*deps_.history) : core::UsageStats{};
  const diag::Probes probes = deps_.diagnostics_probes ? *deps_.diagnostics_probes : diag::system_probes();
  const std::shared_ptr<const core::Config> running = deps_.live_cfg ? deps_.live_cfg->get() : nullptr;
  return diag::build_report(running ? *running : deps_.cfg, core::kVersion, in, probes);
}

std::string LiveSettings::make_diagnostics() {
  const std::string report = diagnostic_report();
  const std::filesystem::path downloads = deps_.downloads_dir ? deps_.downloads_dir() : core::downloads_dir();
  const Json saved = core::diagnostics::save_report(report, {downloads, deps_.config_dir});
  const bool copied = saved["copied"].get<bool>();
  const std::string path = saved["path"].get<std::string>();
  _log().info("Диагностический отчёт готов (буфер: %s, файл: %s)", copied, path.empty() ? std::string("—") : path);
  std::string status = copied ? "Отчёт скопирован в буфер — вставьте его нам (Ctrl+V)." : "Отчёт собран.";
  if (!path.empty()) status += " Также сохранён: " + path;
  return status;
}

}  // namespace orvel
