// cloud_backend.hpp: the hosted backend, one chat-completions request to the Neuraldeep
// service (OpenAI-compatible) with a bearer key. Whether text may leave the machine is decided
// before it is built (make_cloud_backend); the key goes only into the Authorization header,
// never into a log or a message. Every exchange goes through `_request`; a redirect that
// leaves the host is not followed, so the key is never sent elsewhere.
//
// Threading: fields fixed at construction, no lock; calls are independent exchanges.
// Failure: LLMUnavailable (error status, network, time-out) or LLMError (not JSON, no
// choices[0].message.content).
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/llm/llm_backend.hpp"

namespace core {

class CloudNeuraldeep : public LLMBackend {
 public:
  static constexpr const char* kName = "neuraldeep";
  static constexpr double kHealthTimeoutS = 3.0;

  CloudNeuraldeep(std::string host, std::string model, std::string api_key, double timeout_s = 20.0,
                  double temperature = 0.3);

  std::string name() const override { return kName; }
  std::string generate(std::string_view system, std::string_view user, std::optional<double> timeout_s = std::nullopt,
                       const LLMOptions& options = {}) override;
  /// GET /models within 3 s answered with JSON.
  bool available() override;
  /// The health check: no tokens spent.
  bool warm() override { return available(); }

  const std::string& host() const { return host_; }
  const std::string& model() const { return model_; }
  double timeout_s() const { return timeout_s_; }
  double temperature() const { return temperature_; }

 protected:
  /// One exchange with the service: `payload` (none: no body) sent with `method` to the host
  /// followed by `path`; the reply parsed as JSON.
  virtual Json _request(const std::string& path, const std::optional<Json>& payload, double timeout_s,
                        const std::string& method = "POST");

 private:
  std::string host_;
  std::string model_;
  std::string api_key_;
  double timeout_s_;
  double temperature_;
};

}  // namespace core
