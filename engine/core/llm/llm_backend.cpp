// llm_backend.cpp: the backend choice rules; the concrete backends join in their own files.
#include "core/llm/llm_backend.hpp"

#include <cstdlib>

#include "core/foundation/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"

namespace core {

namespace {
log::Logger& logger() { return log::get("orvel.llm_backend"); }
constexpr double kWarmTimeoutS = 60.0;
}  // namespace

bool LLMBackend::warm() {
  try {
    generate("", "ok", kWarmTimeoutS, LLMOptions{std::nullopt, 1});
    return true;
  } catch (const LLMError& e) {
    logger().warning("llm: прогрев не удался: %s", e.what());
    return false;
  }
}

std::shared_ptr<LLMBackend> make_backend(const LlmCfg& cfg) {
  const std::string kind = text::lower(text::strip(cfg.backend));
  if (kind.empty() || kind == "none" || kind == "off") return nullptr;
  if (kind == "ollama" || kind == "llama_cpp" || kind == "llamacpp" || kind == "llama.cpp" || kind == "local") {
    logger().info("llm: бэкенд %s не встроен в эту сборку — LLM-чистка отключена", kind);
    return nullptr;
  }
  logger().warning("llm: неизвестный backend %r — LLM-чистка отключена", cfg.backend);
  return nullptr;
}

std::shared_ptr<LLMBackend> make_cloud_backend(const CloudCfg& cfg) {
  if (!cfg.enabled || cfg.strict_local) {
    logger().info("llm: облако отключено (%s)", cfg.enabled ? "strict_local" : "cloud.enabled=false");
    return nullptr;
  }
  const auto key = platform::env_value(cfg.api_key_env);
  if (!key || text::strip(*key).empty()) {
    logger().warning("llm: нет ключа в $%s (.env) — облако недоступно, команды пойдут в локальную LLM", cfg.api_key_env);
    return nullptr;
  }
  logger().info("llm: облачный бэкенд не встроен в эту сборку — команды пойдут в локальную LLM");
  return nullptr;
}

}  // namespace core
