// provisioning.cpp: the start-up downloads, the CPU fallback before loading and the runtime
// retry.
#include "main/provisioning.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/json.hpp"
#include "base/outcome.hpp"
#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/text.hpp"
#include "core/downloads/llm_fetch.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "base/u8path.hpp"

namespace orvel {
namespace fs = std::filesystem;
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kCpuFallbackText =
    "GPU-движок не догрузился — работаю на CPU (медленнее). Нажмите «Повторить загрузку», когда интернет стабильнее.";
// The backend names that select the in-process GGUF model, letter case included.
constexpr const char* kInProcessLlm[] = {"llama_cpp", "llamacpp", "llama.cpp", "local"};

std::string _or_unknown(const std::string& s) { return s.empty() ? std::string("?") : s; }

// Lower-cases first, so "AUTO" and an empty setting both count as automatic. RecognitionService
// applies the same test before its own move to the CPU, so the two must agree on what an explicit
// backend is.
bool _automatic_backend(const core::AsrCfg& asr) {
  const std::string backend = core::text::lower(asr.backend);
  return backend.empty() || backend == "auto";
}

}  // namespace

// The names are compared exactly. For model "small", "whisper_cpp" gives the entry "small.ggml",
// the marker "ggml-small.bin" and the fallback name "small"; a backend that is neither of the two
// named here, the empty one included, gives "small" with no marker.
ModelFetchName model_fetch_name(const core::AsrCfg& asr, const std::string& backend) {
  if (backend == "whisper_cpp") return {asr.model + ".ggml", "ggml-" + asr.model + ".bin", asr.model};
  if (backend == "sherpa") return {asr.sherpa_model + ".sherpa", "tokens.txt", asr.sherpa_model};
  return {asr.model, "", asr.model};
}

PercentSteps::PercentSteps(Publish publish, std::string label)
    : publish_(std::move(publish)), label_(std::move(label)) {}

// last_pct_ starts at -10, so a first call at 0 % already clears the 2-point step. With a total of
// 200, 0 is published, 3 (1.5 %) is not, 5 (2.5 %) is, 8 (4 %) is not and 10 (5 %) is. A total of
// 0 keeps the share at 0, which also avoids the division.
void PercentSteps::operator()(std::int64_t received, std::int64_t total) {
  const double pct = total != 0 ? static_cast<double>(received) / static_cast<double>(total) * 100.0 : 0.0;
  if (!(pct - last_pct_ >= 2.0 || (total != 0 && received >= total))) return;
  // Keeps the unrounded share of the last published record, so skipped calls add up towards the
  // next step. It is not reset: a count that starts over after 50 % stays silent until 52 % or the
  // whole size.
  last_pct_ = pct;
  Json record = {{"state", "downloading"}};
  if (!label_.empty()) record["label"] = label_;
  record["pct"] = core::round_half_even(pct, 1);  // exact halves to even, as the windows' figures expect
  record["received"] = received;
  record["total"] = total;
  publish_(record);
}

// ---------------------------------------------------------------------------------------
// The GPU runtime and the CPU fallback before loading

Provisioning::Provisioning(Deps deps) : deps_(std::move(deps)) {}

// Each early return is silent: no record reaches the windows unless a download is really
// attempted. A failure is only logged and published here; fallback_to_cpu_if_no_cuda tests for the
// libraries again, so it has to come after this step to see its result.
void Provisioning::ensure_cuda_runtime() {
  if (!deps_.cfg.runtime.enabled || deps_.cfg.runtime.manifest_url.empty()) return;
  // Asks the service and not the configuration, because a move to the CPU changes only the
  // service's copy of the device.
  if (deps_.recognition.asr_device() == "cpu") return;
  const std::optional<core::HardwareInfo> hw = deps_.hw();
  // Unknown hardware is treated like a machine without an NVIDIA card: nothing is downloaded.
  if (!hw || !hw->has_nvidia()) return;
  if (deps_.cuda_present()) return;
  const std::string& url = deps_.cfg.runtime.manifest_url;
  _log().info("runtime: CUDA-DLL не найдены — догружаю GPU-движок с %s …", url);
  deps_.publish(Json{{"state", "checking"}, {"pct", 0}});
  PercentSteps progress([this](const Json& r) { deps_.publish(r); });
  // std::ref makes the download call this very object, so its last published share stays in one
  // place. The object lives on this stack frame and must outlast the call.
  const core::runtime_fetch::InstallResult res =
      core::runtime_fetch::ensure_cuda_runtime(url, deps_.config_dir / "runtime" / "nvidia", std::ref(progress), nullptr,
                                               nullptr, core::runtime_fetch::kDownloadTimeoutS, deps_.cancel);
  if (res.ok) {
    _log().info("runtime: GPU-движок готов (%s, v%s)", core::count_ru(res.dll_count, "файл", "файла", "файлов"),
                _or_unknown(res.version));
    deps_.publish(Json{{"state", "done"}, {"pct", 100}});
  } else {
    _log().warning("runtime: догрузка не удалась: %s", res.error);
    deps_.publish(Json{{"state", "error"}, {"pct", 0}, {"error", res.error}});
  }
}

// Does not look at the runtime section, so recognition moves to the CPU also when the download is
// switched off or has no manifest address.
void Provisioning::fallback_to_cpu_if_no_cuda() {
  if (!_automatic_backend(deps_.cfg.asr)) return;
  if (deps_.recognition.asr_device() == "cpu") return;
  const std::optional<core::HardwareInfo> hw = deps_.hw();
  if (!hw || !hw->has_nvidia()) return;
  if (deps_.cuda_present()) return;
  // The move also clears the recogniser's model folder and chooses the backend again. It belongs
  // before prepare_load, which picks the speech model to fetch by the current backend.
  const auto [before, after] = deps_.recognition.move_asr_to_cpu();
  _log().warning(
      "asr: GPU-движок не догрузился — откат на CPU (%s → %s). Диктовка останется рабочей, но медленнее; "
      "«Повторить загрузку» в окне ядра.",
      before, after);
  deps_.publish(Json{{"state", "error"}, {"pct", 0}, {"fallback", "cpu"}, {"error", kCpuFallbackText}});
}

Json Provisioning::retry_cuda_runtime() {
  // The section is the application's copy, fixed for the run: while it says "off" no retry
  // can be running, so testing it before the busy flag answers the same.
  if (!deps_.cfg.runtime.enabled || deps_.cfg.runtime.manifest_url.empty()) return core::reply::fail("догрузка выключена");
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous requests one starts a worker and the
  // other is told that a download is running.
  if (!runtime_retry_busy_.compare_exchange_strong(expected, true)) return core::reply::fail("загрузка уже идёт");
  deps_.tasks->spawn("orvel-runtime-retry", [this] {
    // An exception caught here still lets the busy flag be cleared below; if it escaped, each
    // later retry would be refused as already running.
    try {
      runtime_retry_worker();
    } catch (const std::exception& e) {
      _log().warning("runtime: повтор не удался: %s", e.what());
    }
    runtime_retry_busy_.store(false);
  });
  return core::reply::ok({{"started", true}});
}

void Provisioning::runtime_retry_worker() {
  if (deps_.cuda_present()) {
    // Found in place: only a recogniser that loaded without it (or moved to the CPU) needs a
    // restart to use it.
    const bool stale = runtime_at_load_.load() == 0 || deps_.recognition.asr_device() == "cpu";
    Json done = {{"state", "done"}, {"pct", 100}};
    if (stale) done["needs_restart"] = true;
    deps_.publish(done);
    return;
  }
  deps_.publish(Json{{"state", "checking"}, {"pct", 0}});
  PercentSteps progress([this](const Json& r) { deps_.publish(r); });
  const core::runtime_fetch::InstallResult res = core::runtime_fetch::ensure_cuda_runtime(
      deps_.cfg.runtime.manifest_url, deps_.config_dir / "runtime" / "nvidia", std::ref(progress), nullptr, nullptr,
      core::runtime_fetch::kDownloadTimeoutS, deps_.cancel);
  if (res.ok) {
    _log().info("runtime: повтор удался (%s) — GPU включится после перезапуска",
                core::count_ru(res.dll_count, "файл", "файла", "файлов"));
    deps_.publish(Json{{"state", "done"}, {"pct", 100}, {"needs_restart", true}});
  } else {
    _log().warning("runtime: повтор не удался: %s", res.error);
    deps_.publish(Json{{"state", "error"}, {"pct", 0}, {"fallback", "cpu"}, {"error", res.error}});
  }
}

// ---------------------------------------------------------------------------------------
// The speech model and the language model

void Provisioning::prepare_load() {
  // The speech model comes first because its download can take long, and the runtime retry may
  // finish on its own thread meanwhile. Looking for the libraries afterwards records what the load
  // itself will meet.
  ensure_model();
  runtime_at_load_.store(deps_.cuda_present() ? 1 : 0);
}

namespace {

/// The host of "scheme://host[:port]/path", "" when the text has no such host.
std::string _url_host(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of(":/?#", start);
  if (end == std::string::npos) end = url.size();
  return url.substr(start, end - start);
}

}  // namespace

// Blocks the calling thread until the resolver answers. An error code or an empty result means
// false; an exception means true, so that missing_model does not blame the host name for it.
bool system_host_resolves(const std::string& host) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto found = resolver.resolve(host, "443", ec);
    return !ec && !found.empty();
  } catch (...) {
    return true;  // not known: the line claims nothing about the name
  }
}

ModelProblem missing_model(const core::AsrCfg& asr, const std::string& backend, bool mirror_failed,
                           const HostResolves& resolves) {
  using Kind = ModelProblem::Kind;
  std::error_code ec;
  // Tested first, so a model on disk wins over any trouble with the mirror. With the error code
  // passed in, a path that cannot be examined counts as absent and does not throw.
  if (!asr.model.empty() && fs::exists(core::path_from_utf8(asr.model), ec)) return {Kind::OnDisk, {}};
  // The other backends may load a model by its name from the model hub.
  if (backend != "whisper_cpp" && backend != "sherpa") return {};
  if (asr.model_mirror_url.empty()) return {Kind::NoMirror, {}};
  if (!mirror_failed) return {};
  const std::string host = _url_host(asr.model_mirror_url);
  // Only a definite "no" from the resolver blames the host. An address without a host, or no
  // resolver given, leaves the cause Unknown.
  if (host.empty() || !resolves || resolves(host)) return {};
  return {Kind::HostNotFound, host};
}

std::string missing_model_line(const core::AsrCfg& asr, const std::string& backend, const fs::path& local_config,
                               bool mirror_failed, const HostResolves& resolves) {
  if (backend != "whisper_cpp") return "";  // the advice below is whisper.cpp's
  const ModelProblem problem = missing_model(asr, backend, mirror_failed, resolves);
  const std::string advice = "Скачайте GGML-модель Whisper (файл ggml-*.bin) и укажите путь к файлу или к его папке в [asr] model файла " +
                             core::path_utf8(local_config);
  switch (problem.kind) {
    case ModelProblem::Kind::NoMirror:
      return "model: модели распознавания нет — зеркало моделей не задано ([asr] model_mirror_url), а [asr] model = " +
             core::text::repr(asr.model) + " не файл и не папка. " + advice;
    case ModelProblem::Kind::HostNotFound:
      return "model: модели распознавания нет — имя хоста зеркала моделей " + core::text::repr(problem.detail) +
             " не находится ([asr] model_mirror_url = " + core::text::repr(asr.model_mirror_url) + "). " + advice;
    // OnDisk and Unknown end here with no line; missing_model itself does not return
    // DownloadFailed.
    default:
      return "";
  }
}

ModelProblem Provisioning::model_problem() const {
  std::lock_guard g(problem_mu_);
  return model_problem_;
}

// Every path that returns stores a fresh finding, so the failure text after a load describes this
// attempt and not an earlier one.
void Provisioning::ensure_model() {
  const core::AsrCfg& asr = deps_.cfg.asr;
  const fs::path local_config = deps_.config_dir / core::path_from_utf8(std::string(core::kLocalConfigName));
  auto backend_name = [this] { return deps_.asr_backend ? deps_.asr_backend() : std::string(); };
  const auto found = [this](ModelProblem problem) {
    std::lock_guard g(problem_mu_);
    model_problem_ = std::move(problem);
  };
  if (asr.model_mirror_url.empty()) {
    // No resolver is needed: with an empty mirror address missing_model returns before it would
    // ask one.
    found(missing_model(asr, backend_name(), false, nullptr));
    if (const std::string line = missing_model_line(asr, backend_name(), local_config, false, nullptr); !line.empty())
      _log().warning("%s", line);
    return;
  }
  PercentSteps progress([this](const Json& r) { deps_.publish(r); }, kAsrLabel);
  const ModelFetchName fetch = model_fetch_name(asr, deps_.asr_backend());
  const core::model_fetch::ModelResult res = core::model_fetch::ensure_model(
      asr.model_mirror_url, fetch.name, deps_.config_dir / "models", fetch.marker, std::ref(progress), nullptr, nullptr,
      core::model_fetch::kPackTimeoutS, deps_.cancel);
  if (res.ok && !res.path.empty()) {
    found({ModelProblem::Kind::OnDisk, {}});
    // The load that follows takes the folder from here. A later move to the CPU clears it, and the
    // next prepare_load sets it again for the new backend.
    if (deps_.asr) deps_.asr->model_path = res.path;
    _log().info("model: модель из зеркала → %s", res.path);
    if (!res.installed) deps_.publish(Json{{"state", "done"}, {"label", kAsrLabel}, {"pct", 100}});
  } else if (res.from_cache) {
    found({});
    _log().info("model: модель уже в HF-кэше — грузим по имени");
  } else {
    _log().info("model: зеркало недоступно (%s) — откат на HuggingFace по имени %s", res.error, fetch.model);
    const HostResolves resolves = deps_.host_resolves ? deps_.host_resolves : HostResolves(system_host_resolves);
    ModelProblem problem = missing_model(asr, backend_name(), true, resolves);
    // Unknown here means the mirror failed for a reason other than its host name, so the
    // download's own error is kept. OnDisk and HostNotFound stay as they are.
    if (problem.kind == ModelProblem::Kind::Unknown) problem = {ModelProblem::Kind::DownloadFailed, res.error};
    const std::string line = missing_model_line(asr, backend_name(), local_config, true, [&problem](const std::string&) {
      return problem.kind != ModelProblem::Kind::HostNotFound;  // asked once, above
    });
    found(std::move(problem));
    if (!line.empty()) _log().warning("%s", line);
  }
}

void Provisioning::ensure_llm_model() {
  const core::LlmCfg& llm = deps_.cfg.llm;
  // The match is exact, so "Local" does not select the in-process model. A model path already
  // configured also ends the step without a download.
  const bool in_process = std::any_of(std::begin(kInProcessLlm), std::end(kInProcessLlm),
                                      [&](const char* n) { return llm.backend == n; });
  if (!in_process || !llm.model_path.empty() || llm.llm_mirror_url.empty()) return;
  PercentSteps progress([this](const Json& r) { deps_.publish(r); }, kLanguageModelLabel);
  const core::llm_fetch::LlmFetchResult res = core::llm_fetch::ensure_llm_model(
      llm.llm_mirror_url, llm.model_id, deps_.config_dir / "models" / "llm", std::ref(progress), nullptr, nullptr,
      core::llm_fetch::kModelTimeoutS, deps_.cancel);
  // The setter runs only for a successful result with a path. If it refuses the file, control
  // falls through to the log line below, which then says "нет пути" when the result carries no
  // error text.
  if (res.ok && !res.path.empty() && deps_.set_llm_model_path(res.path)) {
    _log().info("llm_fetch: GGUF из зеркала (%s) → %s", res.label.empty() ? res.model_id : res.label, res.path);
    if (!res.installed) deps_.publish(Json{{"state", "done"}, {"label", kLanguageModelLabel}, {"pct", 100}});
    return;
  }
  _log().info("llm_fetch: GGUF не догружен (%s) — backend=llama_cpp недоступен, чистка → baseline",
              res.error.empty() ? std::string("нет пути") : res.error);
}

}  // namespace orvel
