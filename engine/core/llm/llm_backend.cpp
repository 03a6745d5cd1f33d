// llm_backend.cpp: the shared record, the default warm-up and the backend choice rules; the
// concrete backends live in their own files.
#include "core/llm/llm_backend.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/foundation/config.hpp"
#include "core/llm/cloud_backend.hpp"
#include "core/llm/llama_cpp_backend.hpp"
#include "core/llm/ollama_backend.hpp"
#include "core/net/http_client.hpp"
#include "platform/environment.hpp"

namespace core {

namespace {
// Turns settings and the environment into language-model backends, and holds the small pieces
// those backends share. Start-up fills one record from the settings and hands it to the local
// factory, which passes it on to the backend it builds. The hosted factory instead copies its
// values out of the cloud settings and takes the key from the environment. Both factories answer a
// setting they can't serve with a null pointer, so the caller has to test the result.
log::Logger& logger() { return log::get("orvel.llm"); }
constexpr double kWarmTimeoutS = 60.0;
}  // namespace

LLMOptions::LLMOptions(std::optional<double> temperature, std::optional<int> num_predict) {
  if (temperature) map_["temperature"] = *temperature;
  if (num_predict) map_["num_predict"] = *num_predict;
}

LLMOptions::LLMOptions(Json map) {
  // A non-object leaves the empty object in place, so the lookups below can rely on map_ being an
  // object.
  if (map.is_object()) map_ = std::move(map);
}

std::optional<double> LLMOptions::temperature() const {
  auto it = map_.find("temperature");
  // A value of the wrong type reads as absent: the text "0.5" gives no temperature, as if the
  // option were not set.
  if (it == map_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<long long> LLMOptions::num_predict() const {
  auto it = map_.find("num_predict");
  // Only integer JSON numbers count: 64 is returned, while 64.0 reads as absent.
  if (it == map_.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::shared_ptr<LLMConfig> LLMConfig::from_settings(const LlmCfg& llm, double cleanup_timeout_s) {
  auto cfg = std::make_shared<LLMConfig>();
  cfg->backend = llm.backend;
  cfg->host = llm.host;
  cfg->model = llm.model;
  cfg->keep_alive = llm.keep_alive;
  cfg->num_ctx = llm.num_ctx;
  cfg->timeout_s = cleanup_timeout_s;
  cfg->temperature = llm.temperature;
  cfg->set_model_path(llm.model_path);
  cfg->n_gpu_layers = llm.n_gpu_layers;
  return cfg;
}

std::string LLMConfig::model_path() const {
  // The path is copied out under the lock; a reference would let the reader race with a later
  // set_model_path.
  std::lock_guard lock(model_path_mutex_);
  return model_path_;
}

void LLMConfig::set_model_path(std::string path) {
  std::lock_guard lock(model_path_mutex_);
  model_path_ = std::move(path);
}

bool LLMBackend::warm() {
  try {
    generate("", "ok", kWarmTimeoutS, LLMOptions{std::nullopt, 1});
    return true;
  } catch (const LLMError& e) {
    logger().warning("llm: прогрев не удался: %s", loggable(e));
    return false;
  }
}

std::string loggable(const LLMError& e) {
  const std::string message = e.what();
  const auto at = e.reply_at();
  // An offset past the end can't be cut at, so the message is returned whole. Otherwise, with
  // reply_at 7, "Reply: hello" becomes "Reply: <5 симв.>".
  if (!at || *at > message.size()) return message;
  return message.substr(0, *at) + "<" + std::to_string(text::length(std::string_view(message).substr(*at))) +
         " симв.>";
}

std::shared_ptr<LLMBackend> make_backend(std::shared_ptr<LLMConfig> cfg) {
  // This refers into the record, so it must not be read once a branch has moved cfg away; the
  // branches that log leave cfg in place.
  const std::string& kind = cfg->backend;
  if (kind == "ollama") return std::make_shared<LocalOllama>(std::move(cfg));
  if (kind == "llama_cpp" || kind == "llamacpp" || kind == "llama.cpp" || kind == "local")
    return std::make_shared<LocalLlamaCpp>(std::move(cfg));
  if (kind.empty() || kind == "none" || kind == "off") return nullptr;
  logger().warning("llm: неизвестный backend %r — LLM-чистка отключена", kind);
  return nullptr;
}

std::shared_ptr<LLMBackend> make_cloud_backend(const CloudCfg& cfg) {
  if (!cfg.enabled || cfg.strict_local) {
    logger().info("llm: облако отключено (%s)", cfg.strict_local ? "strict_local" : "cloud.enabled=false");
    return nullptr;
  }
  // Stripping makes a variable that holds only white space count as a missing key.
  const std::string key = text::strip(platform::env_value(cfg.api_key_env).value_or(""));
  if (key.empty()) {
    logger().warning("llm: нет ключа в $%s (.env) — облако недоступно, команды пойдут в локальную LLM", cfg.api_key_env);
    return nullptr;
  }
  // The bearer key must not cross the network in clear: plain HTTP only to this machine.
  const auto url = http::parse_url(cfg.host);
  if (url && url->scheme == "http" && !http::is_loopback_host(url->host)) {
    logger().warning("llm: облако %r без HTTPS — ключ не отправляю, облако недоступно", cfg.host);
    return nullptr;
  }
  return std::make_shared<CloudNeuraldeep>(cfg.host, cfg.model, key, cfg.timeout_s, cfg.temperature);
}

}  // namespace core
