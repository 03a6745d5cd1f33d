// recognition_service.cpp: recognition start-up and its retries. A failed start-up never
// ends the engine: it is logged and published to the windows, dictation answers with the
// recogniser's not-loaded error until the user's retry succeeds. A GPU that cannot run
// recognition moves it to the CPU once, with the automatic backend only.
#include <algorithm>
#include <iterator>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/foundation/crashguard.hpp"
#include "main/orvel.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kAsrFailedText =
    "Модель распознавания не загрузилась — проверьте интернет и нажмите «Повторить». Остальное приложение работает.";

Json _ok(const char* key) { return Json{{"ok", true}, {key, true}}; }
Json _err(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

}  // namespace

bool Orvel::init_asr(bool retry) {
  try {
    ensure_model();
    runtime_at_load_.store(cuda_present() ? 1 : 0);
    c_.load_asr();
    {
      std::lock_guard g(asr_mu_);
      asr_error_.clear();
    }
    asr_ready_.store(true);
    _log().info("asr: модель готова (%s)", c_.asr_backend());
    set_runtime(Json{{"state", "done"}, {"label", kAsrLabel}, {"pct", 100}, {"asr_ready", true}});
    return true;
  } catch (const std::exception& e) {
    // A GPU that cannot run recognition gets one more attempt on the CPU; the second
    // attempt finds the device already on the CPU and reports its own failure.
    if (fallback_to_cpu_on_cuda_error(e)) return init_asr(retry);
    asr_ready_.store(false);
    {
      std::lock_guard g(asr_mu_);
      asr_error_ = e.what();
    }
    _log().error("asr: инициализация не удалась — приложение остаётся живым (диктовка до починки недоступна): %s",
                 e.what());
    set_runtime(Json{{"state", "error"}, {"label", kAsrLabel}, {"asr_failed", true}, {"error", kAsrFailedText}});
    return false;
  }
}

std::string Orvel::asr_error() const {
  std::lock_guard g(asr_mu_);
  return asr_error_;
}

std::string Orvel::asr_device() const {
  std::lock_guard g(asr_mu_);
  return asr_device_;
}

bool Orvel::fallback_to_cpu_on_cuda_error(const std::exception& err) {
  const std::string backend = core::text::lower(cfg_.asr.backend);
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

Json Orvel::retry_asr() {
  if (asr_ready_.load()) return _ok("ready");
  bool expected = false;
  if (!asr_retry_busy_.compare_exchange_strong(expected, true)) return _err("загрузка уже идёт");
  spawn("orvel-asr-retry", [this] {
    init_asr(true);
    asr_retry_busy_.store(false);
  });
  return _ok("started");
}

void Orvel::set_runtime(const Json& record) {
  if (c_.app_bridge) c_.app_bridge->set_runtime_status(record);
}

}  // namespace orvel
