// recognition_service.cpp: recognition start-up, its retries and the CPU fallback.
#include "main/recognition_service.hpp"

#include <algorithm>
#include <iterator>

#include "base/outcome.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/foundation/crashguard.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kAsrFailedText =
    "Модель распознавания не загрузилась — проверьте интернет и нажмите «Повторить». Остальное приложение работает.";
constexpr const char* kAppStillWorks = " Остальное приложение работает.";

}  // namespace

std::string asr_failed_text(const ModelProblem& problem, const std::string& load_error) {
  switch (problem.kind) {
    case ModelProblem::Kind::NoMirror:
      return std::string("Модели распознавания нет: зеркало моделей не задано, а [asr] model не указывает на файл "
                         "или папку модели. Укажите путь к ней в config.local.toml и нажмите «Повторить "
                         "загрузку».") + kAppStillWorks;
    case ModelProblem::Kind::HostNotFound:
      return "Модель распознавания не загрузилась: сервер зеркала моделей " + core::text::repr(problem.detail) +
             " не находится. Проверьте адрес [asr] model_mirror_url и сеть, затем нажмите «Повторить загрузку»." +
             kAppStillWorks;
    case ModelProblem::Kind::OnDisk:
      if (!load_error.empty())
        return "Модель распознавания не загрузилась: " + load_error + (load_error.ends_with('.') ? "" : ".") +
               kAppStillWorks;
      return kAsrFailedText;
    case ModelProblem::Kind::DownloadFailed:
    case ModelProblem::Kind::Unknown:
      return kAsrFailedText;
  }
  return kAsrFailedText;
}

RecognitionService::RecognitionService(Deps deps) : deps_(std::move(deps)), asr_device_(deps_.cfg.asr.device) {}

bool RecognitionService::init_asr() {
  try {
    deps_.prepare();
    if (deps_.stopping && deps_.stopping()) return false;  // the model load would hold the stop for minutes
    deps_.load();
    {
      std::lock_guard g(asr_mu_);
      asr_error_.clear();
    }
    asr_ready_.store(true);
    _log().info("asr: модель готова (%s)", deps_.backend());
    deps_.publish(Json{{"state", "done"}, {"label", kAsrLabel}, {"pct", 100}, {"asr_ready", true}});
    return true;
  } catch (const std::exception& e) {
    // A GPU that cannot run recognition gets one more attempt on the CPU; the second
    // attempt finds the device already on the CPU and reports its own failure.
    if (fallback_to_cpu_on_cuda_error(e)) return init_asr();
    asr_ready_.store(false);
    {
      std::lock_guard g(asr_mu_);
      asr_error_ = e.what();
    }
    _log().error("asr: инициализация не удалась — приложение остаётся живым (диктовка до починки недоступна): %s",
                 e.what());
    const ModelProblem problem = deps_.model_problem ? deps_.model_problem() : ModelProblem{};
    deps_.publish(Json{{"state", "error"},
                       {"label", kAsrLabel},
                       {"asr_failed", true},
                       {"error", asr_failed_text(problem, e.what())},
                       {"attempt", ++failed_loads_}});
    return false;
  }
}

std::string RecognitionService::asr_error() const {
  std::lock_guard g(asr_mu_);
  return asr_error_;
}

std::string RecognitionService::asr_device() const {
  std::lock_guard g(asr_mu_);
  return asr_device_;
}

bool RecognitionService::fallback_to_cpu_on_cuda_error(const std::exception& err) {
  const std::string backend = core::text::lower(deps_.cfg.asr.backend);
  if (!backend.empty() && backend != "auto") return false;  // an explicit backend is respected
  {
    std::lock_guard g(asr_mu_);
    if (asr_device_ == "cpu") return false;
  }
  const auto* asr_error = dynamic_cast<const core::ASRError*>(&err);
  if (!asr_error || asr_error->kind() != core::AsrErrorKind::gpu) return false;
  const auto [before, after] = move_asr_to_cpu();
  // Called from init_asr's handler: the error in flight is `err`.
  const std::string type = core::crashguard::error_type_name(std::current_exception());
  _log().warning(
      "asr: GPU не смог запустить распознавание (%s) — откат на CPU (%s → %s). Диктовка будет работать на "
      "процессоре (медленнее). Если хотите скорость GPU — обновите драйвер NVIDIA. Причина: %s",
      type, before, after, err.what());
  return true;
}

Json RecognitionService::retry_asr() {
  if (asr_ready_.load()) return core::reply::ok({{"ready", true}});
  bool expected = false;
  if (!asr_retry_busy_.compare_exchange_strong(expected, true)) return core::reply::fail("загрузка уже идёт");
  deps_.tasks->spawn("orvel-asr-retry", [this] {
    // The banner shows the new attempt at once, so a retry that ends as the last one did
    // still reads as done.
    deps_.publish(Json{{"state", "checking"}, {"label", kAsrLabel}, {"pct", 0}});
    init_asr();
    asr_retry_busy_.store(false);
  });
  return core::reply::ok({{"started", true}});
}

std::pair<std::string, std::string> RecognitionService::move_asr_to_cpu() {
  {
    std::lock_guard g(asr_mu_);
    asr_device_ = "cpu";
  }
  // A folder provisioned for the GPU backend would be loaded by the CPU backend otherwise.
  if (deps_.asr) deps_.asr->model_path.clear();
  std::string before = deps_.backend();
  std::string after = deps_.resolve_backend(true);
  return {std::move(before), std::move(after)};
}

}  // namespace orvel
