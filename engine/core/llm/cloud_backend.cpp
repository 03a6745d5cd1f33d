// cloud_backend.cpp: the key leaves only in the Authorization header, and only to the
// configured host: a redirect elsewhere comes back as its 3xx status, an HTTP error.
#include "core/llm/cloud_backend.hpp"

#include <exception>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/llm/detail/chat.hpp"
#include "core/net/http_exchange.hpp"

namespace core {

namespace {
log::Logger& logger() { return log::get("orvel.llm"); }
}  // namespace

// Trimming the host lets every request path begin with its own slash: a host ending in "/v1/"
// joined with "/models" ends in "/v1/models", without a doubled slash.
CloudNeuraldeep::CloudNeuraldeep(std::string host, std::string model, std::string api_key, double timeout_s,
                                 double temperature)
    : host_(llm_detail::trim_host(host)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      timeout_s_(timeout_s),
      temperature_(temperature) {}

std::string CloudNeuraldeep::generate(std::string_view system, std::string_view user, std::optional<double> timeout_s,
                                      const LLMOptions& options) {
  Json body = Json::object();
  body["model"] = model_;
  body["messages"] = llm_detail::chat_messages(system, user);
  body["temperature"] = temperature_;
  body["stream"] = false;
  // Options go on last, so they can replace any field set above, including the model and the
  // temperature.
  llm_detail::lay_over(body, options);
  const Json reply = _request("/chat/completions", body, llm_detail::budget(timeout_s, timeout_s_), "POST");
  return llm_detail::answer_at(reply, {"choices", 0, "message", "content"}, "Неожиданный ответ Neuraldeep: ");
}

bool CloudNeuraldeep::available() {
  try {
    // The parsed reply is discarded; what counts is that the exchange succeeded and the body was
    // JSON.
    _request("/models", std::nullopt, kHealthTimeoutS, "GET");
    return true;
  } catch (const LLMError&) {
    return false;
  }
}

// Makes one blocking exchange and turns each kind of failure into an error of the LLM family:
// transport first, then status, then parsing.
Json CloudNeuraldeep::_request(const std::string& path, const std::optional<Json>& payload, double timeout_s,
                               const std::string& method) {
  http::Exchange request;
  request.url = host_ + path;
  request.method = method;
  request.headers = {"Content-Type: application/json", "Authorization: Bearer " + api_key_};
  if (payload) request.body = llm_detail::request_body(*payload);
  request.timeout_s = timeout_s;
  const double t0 = system_clock().perf_counter();
  http::Reply reply;
  try {
    reply = http::exchange_following(std::move(request), http::Redirects::same_origin);
  } catch (const http::ExchangeError& e) {
    // The transport error stays nested inside the new one, and the message names the host but not
    // the key.
    std::throw_with_nested(LLMUnavailable("Neuraldeep недоступен (" + host_ + "): " + e.what()));
  }
  // The status is checked before the body is parsed, so an HTML error page is reported by its HTTP
  // status and not as broken JSON.
  if (reply.status < 200 || reply.status > 299)
    throw LLMUnavailable("Neuraldeep HTTP " + std::to_string(reply.status) + ": " + reply.reason);
  logger().debug("llm: %s за %.0f мс", host_ + path, llm_detail::elapsed_ms(t0));
  return llm_detail::parse_reply(reply.body, "Neuraldeep вернул не-JSON: ");
}

}  // namespace core
