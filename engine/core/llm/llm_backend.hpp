// llm_backend.hpp: the one interface over the language-model backends (a local Ollama
// server, an in-process GGUF model, a hosted OpenAI-compatible chat service).
//
// This build carries no concrete backend yet: make_backend and make_cloud_backend apply the
// configuration's rules and messages and return no backend, which every caller treats as
// "no model" (deterministic cleanup, Command Mode inactive). Tests inject their own
// LLMBackend. Backends are shared between threads and protect themselves.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

struct LlmCfg;
struct CloudCfg;

/// A failed request: bad reply, failed in-process generation.
class LLMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The service cannot be reached, answered with an error status, ran out of time, or the
/// in-process model is missing or busy.
class LLMUnavailable : public LLMError {
 public:
  using LLMError::LLMError;
};

/// Generation settings merged over the backend's own.
struct LLMOptions {
  std::optional<double> temperature;
  std::optional<int> num_predict;  // answer cap in tokens
};

class LLMBackend {
 public:
  virtual ~LLMBackend() = default;

  /// "ollama", "llama_cpp" or "neuraldeep".
  virtual std::string name() const = 0;
  /// One chat request (no system message when `system` is empty); `timeout_s` absent or 0
  /// means the backend's configured budget. Returns the answer without surrounding white
  /// space. Throws LLMUnavailable or LLMError.
  virtual std::string generate(std::string_view system, std::string_view user,
                               std::optional<double> timeout_s = std::nullopt,
                               const LLMOptions& options = {}) = 0;
  /// A quick health check; never throws.
  virtual bool available() = 0;
  /// Loads the model: a one-token generation with a 60 s budget; false (with the warning
  /// "llm: прогрев не удался: %s") on LLMError.
  virtual bool warm();
};

/// The engine's local backend for the `llm` settings, or none. An unknown backend name logs
/// "llm: неизвестный backend %r — LLM-чистка отключена".
std::shared_ptr<LLMBackend> make_backend(const LlmCfg& cfg);

/// The hosted backend for the `cloud` settings, or none (cloud off, strict local, no key).
std::shared_ptr<LLMBackend> make_cloud_backend(const CloudCfg& cfg);

}  // namespace core
