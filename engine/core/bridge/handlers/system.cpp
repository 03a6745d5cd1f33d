// ipc_app_system.cpp: the requests that report on the machine and the engine: the language
// models of the mirror, the hardware profile, the diagnostic report and the microphones.
#include <cmath>

#include "base/clock.hpp"
#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "core/history/history.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/downloads/llm_fetch.hpp"
#include "core/foundation/paths.hpp"
#include "core/history/stats.hpp"

namespace core {

using ipc_app_detail::logger;

namespace {
constexpr double kLlmListTimeoutS = 4.0;  // short, so that an offline machine answers quickly

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

std::optional<std::filesystem::path> AppBridge::data_dir_() const {
  try {
    return opt_.data_dir ? opt_.data_dir() : ensure_app_data_dir();
  } catch (const std::exception& e) {
    logger().debug("ipc_app: каталог данных недоступен: %s", std::string(e.what()));
    return std::nullopt;
  }
}

const Clock& AppBridge::clock_() const { return opt_.clock ? *opt_.clock : system_clock(); }

Json AppBridge::list_llm_models() {
  const std::string url = cfg_.llm.llm_mirror_url;
  const std::string current = cfg_.llm.model_id;
  Json rows = Json::array();
  try {
    const std::filesystem::path root = opt_.llm_models_dir ? opt_.llm_models_dir() : core::llm_models_dir();
    llm_fetch::Opener opener;
    if (opt_.manifest_fetch) opener = opt_.manifest_fetch;
    for (const llm_fetch::LlmPack& pack : llm_fetch::list_models(url, kLlmListTimeoutS, opener)) {
      // A file name is a bare name before it meets a path; one that reduces to nothing is
      // no file of the model folder.
      const std::string name = llm_fetch::bare_file_name(pack.filename);
      const bool installed = !name.empty() && llm_fetch::is_installed(root / name, &pack);
      rows.push_back(Json{{"id", pack.model_id},
                          {"label", pack.label},
                          {"size", pack.size},
                          {"installed", installed},
                          {"current", pack.model_id == current}});
    }
  } catch (const std::exception& e) {
    logger().warning("llm: список моделей не получен: %s", std::string(e.what()));
  }
  return Json{{"ok", true}, {"models", rows}, {"current", current}};
}

Json AppBridge::hardware_info() {
  const HardwareInfo hw = opt_.detect_hardware ? opt_.detect_hardware() : detect();
  const std::string profile = classify_profile(hw);
  return Json{{"summary", summary(hw)},
              {"profile", profile},
              {"verdict", advice(hw, profile)},
              {"gpu", hw.gpu_name.value_or("")},
              {"vram_gb", optional_number(hw.gpu_vram_gb)},
              {"cpu", hw.cpu_model},
              {"ram_gb", optional_number(hw.ram_total_gb)},
              {"has_nvidia", hw.has_nvidia()}};
}

// The running engine's report when the application gave one; otherwise a plain report with
// the hardware detected now and the usage of the history. Errors reach the request.
std::string AppBridge::_report_text() {
  if (opt_.diagnostics_report) return opt_.diagnostics_report();
  diagnostics::ReportInputs in;
  if (opt_.detect_hardware) in.hw = opt_.detect_hardware();
  in.usage = stats::summarize(history_->all_entries());
  return diagnostics::build_report(cfg_, opt_.version, in, diagnostics::system_probes());
}

Json AppBridge::diagnostics() { return Json{{"report", _report_text()}}; }

Json AppBridge::save_diagnostics() {
  const std::string text = _report_text();
  std::vector<std::filesystem::path> dirs;
  try {
    dirs.push_back(opt_.downloads_dir ? opt_.downloads_dir() : core::downloads_dir());
  } catch (const std::exception& e) {
    logger().debug("ipc_app: папка загрузок недоступна: %s", std::string(e.what()));
  }
  if (auto data = data_dir_()) dirs.push_back(*data);
  const Json res = diagnostics::save_report(text, dirs);
  const std::string path = res.value("path", "");
  const bool copied = res.value("copied", false);
  return Json{{"ok", !path.empty() || copied}, {"path", path}, {"dir", res.value("dir", "")}, {"copied", copied}};
}

Json AppBridge::audio_devices_info() {
  Json devices = Json::array();
  if (opt_.audio_devices) {
    try {
      Json listed = opt_.audio_devices();
      if (!listed.is_null() && !listed.empty()) devices = std::move(listed);
    } catch (const std::exception& e) {
      logger().warning("ipc_app: список микрофонов недоступен: %s", std::string(e.what()));
    }
  }
  return Json{{"devices", devices}, {"current", cfg_.audio.device}};
}

}  // namespace core
