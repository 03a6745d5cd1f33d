// system.cpp: the reports on the machine and the engine, the status records and the retries.
#include "core/bridge/handlers/system.hpp"

#include "base/text.hpp"
#include "base/u8path.hpp"
#include "base/value_error.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/downloads/llm_fetch.hpp"
#include "core/foundation/paths.hpp"
#include "core/history/history.hpp"
#include "core/history/stats.hpp"
#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "core/system/permissions.hpp"

namespace core {

using ipc_app_detail::logger;

namespace {
// Reports on the hardware, the engine and the available models, keeps two status records, and runs
// retries and link opening. Most methods call a function supplied by the application and use a
// built-in fallback or a neutral value when there is none. The status setters store a record under
// status_mu_ and then push it to the pages; the matching get: requests return the stored record,
// so a page that missed the push can still ask for it. Failures in the lists and retries are
// logged and answered, while errors in building a report reach the request.
constexpr double kLlmListTimeoutS = 4.0;  // short, so that an offline machine answers quickly

// An unknown amount is sent as null, so the page can tell it from a measured zero.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Flattens the record beside its type: a record {"state": "ready"} pushed as "update" becomes
// {"type": "update", "state": "ready"}. A record field named `type` would overwrite the push type,
// so records must not use that name.
Json push_of(const char* type, const Json& record) {
  Json push = {{"type", type}};
  for (auto& [k, v] : record.items()) push[k] = v;
  return push;
}

// Shared by both retries. A null or empty result is read as plain success, and other results
// become the reply unchanged. A thrown std::exception is logged under `name` and answered with its
// text.
Json run_retry(const std::function<Json()>& callback, const char* name) {
  if (!callback) return reply::fail("недоступно");
  try {
    Json result = callback();
    if (result.is_null() || result.empty()) return reply::ok();
    return result;
  } catch (const std::exception& e) {
    logger().warning(std::string("ipc_app: ") + name + ": %s", std::string(e.what()));
    return reply::fail(e.what());
  }
}
}  // namespace

namespace ipc_app_detail {

// The running engine's report when the application gave one; otherwise a plain report with
// the hardware detected now and the usage of the history. Errors reach the request.
std::string report_text(BridgeContext& ctx) {
  const auto& opt = ctx.opt;
  if (opt.diagnostics_report) return opt.diagnostics_report();
  diagnostics::ReportInputs in;
  // Without a detector in the options, the hardware part keeps its default values.
  if (opt.detect_hardware) in.hw = opt.detect_hardware();
  in.usage = summarize_history(*ctx.history);
  return diagnostics::build_report(*ctx.cfg(), opt.version, in, diagnostics::system_probes());
}

}  // namespace ipc_app_detail

void SystemHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("get:llm_models", [this](const Json&) { return list_llm_models(); });
  router.route("get:hardware", [this](const Json&) { return hardware_info(); });
  router.route("get:diagnostics", [this](const Json&) { return diagnostics(); });
  router.route("get:audio_devices", [this](const Json&) { return audio_devices_info(); });
  router.route("cmd:save_diagnostics", [this](const Json&) { return save_diagnostics(); });
  // The permission component's own functions; the two commands put its boolean into `ok`.
  router.route("get:permissions", [](const Json&) { return permissions::all_status(); });
  router.route("cmd:open_settings_pane",
               [](const Json& r) { return reply::outcome(permissions::open_settings_pane(f::text(r, "pane"))); });
  router.route("cmd:request_permission",
               [](const Json& r) { return reply::outcome(permissions::request_permission(f::text(r, "which"))); });
  // Both status reads only copy a record under a mutex, which is why they carry the memory_read
  // cost.
  router.route("get:update_status", [this](const Json&) { return update_status_info(); }, AppBridge::Cost::memory_read);
  router.route("get:runtime_status", [this](const Json&) { return runtime_status_info(); },
               AppBridge::Cost::memory_read);
  router.route("cmd:retry_runtime", [this](const Json&) { return retry_runtime(); });
  router.route("cmd:retry_asr", [this](const Json&) { return retry_asr(); });
  router.route("cmd:open_url", [this](const Json& r) { return open_external(f::text(r, "url")); });
}

// The reply is `ok` even when the list can't be fetched: it then holds the rows gathered before
// the failure, possibly none, together with the current model id.
Json SystemHandlers::list_llm_models() {
  // Copied into a string, because the snapshot returned by cfg() is released at the end of this
  // statement.
  const std::string url = ctx_.cfg()->llm.llm_mirror_url;
  const std::string current = ctx_.cfg()->llm.model_id;
  Json rows = Json::array();
  try {
    // Resolved inside the try, so a failure to find the models folder also ends in a short list
    // instead of a failed request.
    const std::filesystem::path root = opt_.llm_models_dir ? opt_.llm_models_dir() : core::llm_models_dir();
    llm_fetch::Opener opener;
    if (opt_.manifest_fetch) opener = opt_.manifest_fetch;
    for (const llm_fetch::LlmPack& pack : llm_fetch::list_models(url, kLlmListTimeoutS, opener)) {
      // A file name is a bare name before it meets a path; one that reduces to nothing is
      // no file of the model folder.
      const std::string name = llm_fetch::bare_file_name(pack.filename);
      // The name test must come first: joining an empty name to `root` would give the folder
      // itself, and the check would look at that instead of a file.
      const bool installed = !name.empty() && llm_fetch::is_installed(root / path_from_utf8(name), &pack);
      rows.push_back(Json{{"id", pack.model_id},
                          {"label", pack.label},
                          {"size", pack.size},
                          {"installed", installed},
                          {"current", pack.model_id == current}});
    }
  } catch (const std::exception& e) {
    logger().warning("llm: список моделей не получен: %s", std::string(e.what()));
  }
  return reply::ok({{"models", rows}, {"current", current}});
}

Json SystemHandlers::hardware_info() {
  // Detection runs on each request; no result is kept here between calls.
  const HardwareInfo hw = ctx_.opt.detect_hardware ? ctx_.opt.detect_hardware() : detect();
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

Json SystemHandlers::diagnostics() { return Json{{"report", ipc_app_detail::report_text(ctx_)}}; }

// Builds the text first, then collects the folders to offer save_report, Downloads ahead of the
// data folder. If Downloads can't be resolved, it is just left out of the list.
Json SystemHandlers::save_diagnostics() {
  const std::string text = ipc_app_detail::report_text(ctx_);
  std::vector<std::filesystem::path> dirs;
  try {
    dirs.push_back(ctx_.opt.downloads_dir ? ctx_.opt.downloads_dir() : core::downloads_dir());
  } catch (const std::exception& e) {
    logger().debug("ipc_app: папка загрузок недоступна: %s", std::string(e.what()));
  }
  if (auto data = ctx_.data_dir()) dirs.push_back(*data);
  const Json res = diagnostics::save_report(text, dirs);
  const std::string path = res.value("path", "");
  const bool copied = res.value("copied", false);
  // Either outcome is enough for success: an empty path with `copied` true is still `ok`, and only
  // an empty path with `copied` false fails.
  return reply::outcome(!path.empty() || copied, {{"path", path}, {"dir", res.value("dir", "")}, {"copied", copied}});
}

Json SystemHandlers::audio_devices_info() {
  Json devices = Json::array();
  if (opt_.audio_devices) {
    try {
      Json listed = opt_.audio_devices();
      // A null or empty answer leaves the empty array in place, so the page gets [] and never
      // null. A missing or failing hook ends the same way.
      if (!listed.is_null() && !listed.empty()) devices = std::move(listed);
    } catch (const std::exception& e) {
      logger().warning("ipc_app: список микрофонов недоступен: %s", std::string(e.what()));
    }
  }
  // The pages' advice for a missing microphone names this system's own settings.
  const char* os = is_windows() ? "windows" : is_macos() ? "macos" : "linux";
  return Json{{"devices", devices}, {"current", ctx_.cfg()->audio.device}, {"os", os}};
}

// The inner block releases status_mu_ before the push, so sending to the pages never holds up a
// status read. Storing first means that a page asking right after the push finds the new record.
void SystemHandlers::set_update_status(const Json& status) {
  {
    std::lock_guard lock(status_mu_);
    update_status_ = status;
  }
  ctx_.push(push_of("update", status), "статус обновления");
}

// Works like set_update_status on a separate record; both records share one mutex.
void SystemHandlers::set_runtime_status(const Json& status) {
  {
    std::lock_guard lock(status_mu_);
    runtime_status_ = status;
  }
  ctx_.push(push_of("runtime", status), "статус рантайма");
}

Json SystemHandlers::update_status_info() const {
  std::lock_guard lock(status_mu_);
  // The returned copy is made while the lock is still held, so a setter can't change the record
  // halfway through.
  return update_status_;
}

Json SystemHandlers::runtime_status_info() const {
  std::lock_guard lock(status_mu_);
  return runtime_status_;
}

Json SystemHandlers::retry_runtime() { return run_retry(opt_.retry_runtime, "retry_runtime"); }
Json SystemHandlers::retry_asr() { return run_retry(opt_.retry_asr, "retry_asr"); }

Json SystemHandlers::open_external(const std::string& url) {
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://"))
    throw ValueError("ссылка должна начинаться с http:// или https://");
  bool opened = false;
  // Without a hook `opened` stays false, which tells the page that the link was not opened.
  if (opt_.open_url) opened = opt_.open_url(url);
  return Json{{"opened", opened}, {"url", url}};
}

}  // namespace core
