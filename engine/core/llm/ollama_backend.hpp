// ollama_backend.hpp: the local backend over an Ollama server that runs beside the engine
// (never started by it): the chat endpoint for answers, the model list as health check.
// Every exchange goes through `_send` (reached through `_post_json` and `_get_json`), the one
// place where tests replace the transport.
//
// Threading: no mutable state, no lock; each call has its own connection, so calls from
// several threads run side by side. Failure: LLMUnavailable (unreachable, error status,
// time-out, network error) or LLMError (not JSON, no message.content).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/llm/llm_backend.hpp"

namespace core {

class LocalOllama : public LLMBackend {
 public:
  static constexpr const char* kName = "ollama";
  static constexpr double kHealthTimeoutS = 2.0;

  /// Keeps `cfg` (read at every call) and its host without trailing "/"; contacts nothing.
  explicit LocalOllama(std::shared_ptr<LLMConfig> cfg);

  std::string name() const override { return kName; }
  std::string generate(std::string_view system, std::string_view user, std::optional<double> timeout_s = std::nullopt,
                       const LLMOptions& options = {}) override;
  /// GET /api/tags within 2 s answered with JSON.
  bool available() override;

  const std::string& host() const { return host_; }

  struct Request {
    std::string url;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
  };

 protected:
  Json _post_json(const std::string& path, const Json& payload, double timeout_s);
  Json _get_json(const std::string& path, double timeout_s);
  /// One exchange: the reply parsed as JSON, or the backend's errors.
  virtual Json _send(const Request& request, double timeout_s);

 private:
  std::shared_ptr<LLMConfig> cfg_;
  std::string host_;
};

}  // namespace core
