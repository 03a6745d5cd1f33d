// provisioning.cpp: what recognition and the language model need before they load, fetched
// from the maker's mirror at start-up: the GPU runtime pack, the speech model and the GGUF
// file; the CPU fallback when the GPU runtime is still missing; and the windows' runtime
// retry. No download failure ends the engine: each is logged, published and falls back.
#include "main/provisioning.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/downloads/llm_fetch.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "main/orvel.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kCpuFallbackText =
    "GPU-движок не догрузился — работаю на CPU (медленнее). Нажмите «Повторить загрузку», когда интернет стабильнее.";
// The backend names that select the in-process GGUF model, letter case included.
constexpr const char* kInProcessLlm[] = {"llama_cpp", "llamacpp", "llama.cpp", "local"};

Json _err(const char* text) { return Json{{"ok", false}, {"error", text}}; }

std::string _or_unknown(const std::string& s) { return s.empty() ? std::string("?") : s; }

bool _automatic_backend(const core::AsrCfg& asr) {
  const std::string backend = core::text::lower(asr.backend);
  return backend.empty() || backend == "auto";
}

}  // namespace

ModelFetchName model_fetch_name(const core::AsrCfg& asr, const std::string& backend) {
  if (backend == "whisper_cpp") return {asr.model + ".ggml", "ggml-" + asr.model + ".bin", asr.model};
  if (backend == "sherpa") return {asr.sherpa_model + ".sherpa", "tokens.txt", asr.sherpa_model};
  return {asr.model, "", asr.model};
}

PercentSteps::PercentSteps(Publish publish, std::string label)
    : publish_(std::move(publish)), label_(std::move(label)) {}

void PercentSteps::operator()(std::int64_t received, std::int64_t total) {
  const double pct = total != 0 ? static_cast<double>(received) / static_cast<double>(total) * 100.0 : 0.0;
  if (!(pct - last_pct_ >= 2.0 || (total != 0 && received >= total))) return;
  last_pct_ = pct;
  Json record = {{"state", "downloading"}};
  if (!label_.empty()) record["label"] = label_;
  record["pct"] = std::round(pct * 10.0) / 10.0;
  record["received"] = received;
  record["total"] = total;
  publish_(record);
}

// ---------------------------------------------------------------------------------------
// The GPU runtime and the CPU fallback before loading

void Orvel::ensure_cuda_runtime() {
  if (!cfg_.runtime.enabled || cfg_.runtime.manifest_url.empty()) return;
  if (asr_device() == "cpu") return;
  const std::optional<core::HardwareInfo> hw = this->hw();
  if (!hw || !hw->has_nvidia()) return;
  if (cuda_present()) return;
  const std::string& url = cfg_.runtime.manifest_url;
  _log().info("runtime: CUDA-DLL не найдены — догружаю GPU-движок с %s …", url);
  set_runtime(Json{{"state", "checking"}, {"pct", 0}});
  PercentSteps progress([this](const Json& r) { set_runtime(r); });
  const core::runtime_fetch::InstallResult res =
      core::runtime_fetch::ensure_cuda_runtime(url, config_dir_ / "runtime" / "nvidia", std::ref(progress));
  if (res.ok) {
    _log().info("runtime: GPU-движок готов (%d файлов, v%s)", res.dll_count, _or_unknown(res.version));
    set_runtime(Json{{"state", "done"}, {"pct", 100}});
  } else {
    _log().warning("runtime: догрузка не удалась: %s", res.error);
    set_runtime(Json{{"state", "error"}, {"pct", 0}, {"error", res.error}});
  }
}

void Orvel::fallback_to_cpu_if_no_cuda() {
  if (!_automatic_backend(cfg_.asr)) return;
  if (asr_device() == "cpu") return;
  const std::optional<core::HardwareInfo> hw = this->hw();
  if (!hw || !hw->has_nvidia()) return;
  if (cuda_present()) return;
  const auto [before, after] = move_asr_to_cpu();
  _log().warning(
      "asr: GPU-движок не догрузился — откат на CPU (%s → %s). Диктовка останется рабочей, но медленнее; "
      "«Повторить загрузку» в окне ядра.",
      before, after);
  set_runtime(Json{{"state", "error"}, {"pct", 0}, {"fallback", "cpu"}, {"error", kCpuFallbackText}});
}

std::pair<std::string, std::string> Orvel::move_asr_to_cpu() {
  {
    std::lock_guard g(asr_mu_);
    asr_device_ = "cpu";
  }
  // A folder provisioned for the GPU backend would be loaded by the CPU backend otherwise.
  if (c_.asr) c_.asr->model_path.clear();
  std::string before = c_.asr_backend();
  std::string after = c_.resolve_asr_backend(true);
  return {std::move(before), std::move(after)};
}

Json Orvel::retry_cuda_runtime() {
  // The section is the application's copy, fixed for the run: while it says "off" no retry
  // can be running, so testing it before the busy flag answers the same.
  if (!cfg_.runtime.enabled || cfg_.runtime.manifest_url.empty()) return _err("догрузка выключена");
  bool expected = false;
  if (!runtime_retry_busy_.compare_exchange_strong(expected, true)) return _err("загрузка уже идёт");
  spawn("orvel-runtime-retry", [this] {
    try {
      runtime_retry_worker();
    } catch (const std::exception& e) {
      _log().warning("runtime: повтор не удался: %s", e.what());
    }
    runtime_retry_busy_.store(false);
  });
  return Json{{"ok", true}, {"started", true}};
}

void Orvel::runtime_retry_worker() {
  if (cuda_present()) {
    // Found in place: only a recogniser that loaded without it (or moved to the CPU) needs a
    // restart to use it.
    const bool stale = runtime_at_load_.load() == 0 || asr_device() == "cpu";
    Json done = {{"state", "done"}, {"pct", 100}};
    if (stale) done["needs_restart"] = true;
    set_runtime(done);
    return;
  }
  set_runtime(Json{{"state", "checking"}, {"pct", 0}});
  PercentSteps progress([this](const Json& r) { set_runtime(r); });
  const core::runtime_fetch::InstallResult res = core::runtime_fetch::ensure_cuda_runtime(
      cfg_.runtime.manifest_url, config_dir_ / "runtime" / "nvidia", std::ref(progress));
  if (res.ok) {
    _log().info("runtime: повтор удался (%d файлов) — GPU включится после перезапуска", res.dll_count);
    set_runtime(Json{{"state", "done"}, {"pct", 100}, {"needs_restart", true}});
  } else {
    _log().warning("runtime: повтор не удался: %s", res.error);
    set_runtime(Json{{"state", "error"}, {"pct", 0}, {"fallback", "cpu"}, {"error", res.error}});
  }
}

// ---------------------------------------------------------------------------------------
// The speech model and the language model

void Orvel::ensure_model() {
  const core::AsrCfg& asr = cfg_.asr;
  if (asr.model_mirror_url.empty()) return;
  PercentSteps progress([this](const Json& r) { set_runtime(r); }, kAsrLabel);
  const ModelFetchName fetch = model_fetch_name(asr, c_.asr_backend());
  const core::model_fetch::ModelResult res = core::model_fetch::ensure_model(
      asr.model_mirror_url, fetch.name, config_dir_ / "models", fetch.marker, std::ref(progress));
  if (res.ok && !res.path.empty()) {
    if (c_.asr) c_.asr->model_path = res.path;
    _log().info("model: модель из зеркала → %s", res.path);
    if (!res.installed) set_runtime(Json{{"state", "done"}, {"label", kAsrLabel}, {"pct", 100}});
  } else if (res.from_cache) {
    _log().info("model: модель уже в HF-кэше — грузим по имени");
  } else {
    _log().info("model: зеркало недоступно (%s) — откат на HuggingFace по имени %s", res.error, fetch.model);
  }
}

void Orvel::ensure_llm_model() {
  const core::LlmCfg& llm = cfg_.llm;
  const bool in_process = std::any_of(std::begin(kInProcessLlm), std::end(kInProcessLlm),
                                      [&](const char* n) { return llm.backend == n; });
  if (!in_process || !llm.model_path.empty() || llm.llm_mirror_url.empty()) return;
  PercentSteps progress([this](const Json& r) { set_runtime(r); }, kLanguageModelLabel);
  const core::llm_fetch::LlmFetchResult res = core::llm_fetch::ensure_llm_model(
      llm.llm_mirror_url, llm.model_id, config_dir_ / "models" / "llm", std::ref(progress));
  if (res.ok && !res.path.empty() && c_.set_llm_model_path && c_.set_llm_model_path(res.path)) {
    _log().info("llm_fetch: GGUF из зеркала (%s) → %s", res.label.empty() ? res.model_id : res.label, res.path);
    if (!res.installed) set_runtime(Json{{"state", "done"}, {"label", kLanguageModelLabel}, {"pct", 100}});
    return;
  }
  _log().info("llm_fetch: GGUF не догружен (%s) — backend=llama_cpp недоступен, чистка → baseline",
              res.error.empty() ? std::string("нет пути") : res.error);
}

}  // namespace orvel
