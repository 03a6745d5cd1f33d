// llm_backend.hpp: the one interface over the language-model backends (a local Ollama
// server, an in-process GGUF model, a hosted OpenAI-compatible chat service), the shared
// record of the local backends and the factories that build them from the settings.
//
// Threading: one local backend is shared by cleanup, Command Mode, transforms and the studio,
// and called from their threads at once; each backend protects itself. `LLMConfig` is shared
// between the backend and the start-up code: `model_path` may be written on one thread while
// a backend reads it on another; the other fields are set before the record is shared.
// Failure: backends raise only LLMError and LLMUnavailable; the factories never raise for a
// setting (they log and build no backend).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace core {

struct LlmCfg;
struct CloudCfg;

/// The backend answered, but the answer cannot be used, or the generation itself failed.
class LLMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  /// A message whose end, from byte `reply_at`, is the model's reply (kept out of logs).
  LLMError(const std::string& message, std::size_t reply_at) : std::runtime_error(message), reply_at_(reply_at) {}
  std::optional<std::size_t> reply_at() const { return reply_at_; }

 private:
  std::optional<std::size_t> reply_at_;
};

/// The backend cannot serve now: unreachable, error status, time-out, model or runtime
/// missing, a generation already running.
class LLMUnavailable : public LLMError {
 public:
  using LLMError::LLMError;
};

/// The cap on generated tokens of the in-process backend when the caller names none.
inline constexpr int kDefaultMaxTokens = 512;

/// Per-call settings laid over the backend's own: an ordered map from option name to a JSON
/// value ("temperature", "num_predict" from the engine's callers; others pass through to
/// the backends that send them).
class LLMOptions {
 public:
  LLMOptions() = default;
  /// The two options the engine's callers set, in this order; absent ones are left out.
  LLMOptions(std::optional<double> temperature, std::optional<int> num_predict);
  /// Any JSON object (order kept); anything else counts as no options.
  explicit LLMOptions(Json map);

  const Json& map() const { return map_; }
  bool empty() const { return map_.empty(); }
  std::optional<double> temperature() const;
  std::optional<long long> num_predict() const;

 private:
  Json map_ = Json::object();
};

/// The record of the local backends, built once at engine start and shared (not copied)
/// with the local backend, which reads it at every call.
struct LLMConfig {
  std::string backend = "ollama";
  std::string host = "http://127.0.0.1:11434";
  std::string model = "qwen2.5:7b-instruct-q4_K_M";
  std::string keep_alive = "30m";
  int num_ctx = 4096;
  double timeout_s = 8.0;  // the cleanup chain's budget
  double temperature = 0.2;
  int n_gpu_layers = -1;

  LLMConfig() = default;
  LLMConfig(const LLMConfig&) = delete;
  LLMConfig& operator=(const LLMConfig&) = delete;

  /// The `llm` section's keys, and `timeout_s` from the `cleanup` section.
  static std::shared_ptr<LLMConfig> from_settings(const LlmCfg& llm, double cleanup_timeout_s);

  /// The GGUF file of the in-process backend; start-up sets it after a download, from any
  /// thread, and the backend reads it at its next load.
  std::string model_path() const;
  void set_model_path(std::string path);

 private:
  mutable std::mutex model_path_mutex_;
  std::string model_path_;
};

class LLMBackend {
 public:
  virtual ~LLMBackend() = default;

  /// "ollama", "llama_cpp" or "neuraldeep" (stored in history modes and results).
  virtual std::string name() const = 0;
  /// One chat request (no system message when `system` is empty); `timeout_s` absent or 0
  /// means the backend's configured budget. Returns the answer without surrounding white
  /// space. Throws LLMUnavailable or LLMError.
  virtual std::string generate(std::string_view system, std::string_view user,
                               std::optional<double> timeout_s = std::nullopt,
                               const LLMOptions& options = {}) = 0;
  /// A quick health check; never throws an LLMError.
  virtual bool available() = 0;
  /// Loads the model: a one-token generation with a 60 s budget; false (with the warning
  /// "llm: прогрев не удался: %s") on LLMError. Other failures reach the caller.
  virtual bool warm();
};

/// The engine's local backend named by `cfg->backend` (compared exactly), keeping `cfg`; or
/// none. An unknown name logs "llm: неизвестный backend %r — LLM-чистка отключена".
std::shared_ptr<LLMBackend> make_backend(std::shared_ptr<LLMConfig> cfg);

/// The hosted backend for the `cloud` settings and the key in the environment, or none
/// (cloud off, strict local, no key, a plain-HTTP host that is not loopback).
std::shared_ptr<LLMBackend> make_cloud_backend(const CloudCfg& cfg);

/// An LLMError's text fit for a log line: a model reply that the message carries (the
/// unexpected-reply and not-JSON texts) is replaced by its length in characters.
std::string loggable(const LLMError& e);

}  // namespace core
