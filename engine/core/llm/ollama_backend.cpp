// ollama_backend.cpp: the chat request asks for no streaming, so the wait for the reply's
// first byte lasts as long as the generation: the budget bounds each wait, not the exchange.
#include "core/llm/ollama_backend.hpp"

#include <exception>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/llm/detail/chat.hpp"
#include "core/net/http_exchange.hpp"

namespace core {

namespace {
// Talks to an Ollama server over HTTP and turns its replies into plain answers or the backend
// errors. A generation builds one JSON body from the shared record and the caller's options, posts
// it and picks the text out of the reply; the health check follows the same route with a GET. Both
// end in the single send step, which maps transport failures and bad statuses to one error type,
// so callers need no knowledge of HTTP.
log::Logger& logger() { return log::get("orvel.llm"); }
}  // namespace

LocalOllama::LocalOllama(std::shared_ptr<LLMConfig> cfg)
    : cfg_(std::move(cfg)), host_(llm_detail::trim_host(cfg_->host)) {}

bool LocalOllama::available() {
  try {
    _get_json("/api/tags", kHealthTimeoutS);
    return true;
  } catch (const LLMError&) {
    return false;
  }
}

std::string LocalOllama::generate(std::string_view system, std::string_view user, std::optional<double> timeout_s,
                                  const LLMOptions& options) {
  Json settings = Json::object();
  settings["temperature"] = cfg_->temperature;
  settings["num_ctx"] = cfg_->num_ctx;
  // The record's values must be in place before this, so that the caller's options win over them.
  // A num_predict is sent only if the caller gave one.
  llm_detail::lay_over(settings, options);
  Json body = Json::object();
  body["model"] = cfg_->model;
  body["messages"] = llm_detail::chat_messages(system, user);
  body["stream"] = false;
  body["keep_alive"] = cfg_->keep_alive;
  body["options"] = std::move(settings);
  const Json reply = _post_json("/api/chat", body, llm_detail::budget(timeout_s, cfg_->timeout_s));
  return llm_detail::answer_at(reply, {"message", "content"}, "Неожиданный ответ Ollama: ");
}

Json LocalOllama::_post_json(const std::string& path, const Json& payload, double timeout_s) {
  return _send({host_ + path, "POST", {"Content-Type: application/json"}, llm_detail::request_body(payload)}, timeout_s);
}

Json LocalOllama::_get_json(const std::string& path, double timeout_s) {
  return _send({host_ + path, "GET", {}, {}}, timeout_s);
}

Json LocalOllama::_send(const Request& request, double timeout_s) {
  const double t0 = system_clock().perf_counter();
  http::Reply reply;
  // Nesting keeps the original exchange error attached to the one thrown, so its cause can still
  // be inspected.
  try {
    reply = http::exchange_following({request.url, request.method, request.headers, request.body, timeout_s},
                                     http::Redirects::any);
  } catch (const http::ExchangeError& e) {
    // The first two cases throw, so neither falls through; transfer leaves the switch for the
    // general network error below.
    switch (e.kind()) {
      case http::ExchangeError::Kind::connect:
        std::throw_with_nested(LLMUnavailable("Ollama недоступна (" + host_ + "): " + e.what()));
      case http::ExchangeError::Kind::read_timeout:
        std::throw_with_nested(LLMUnavailable("Ollama таймаут " + py_float_repr(timeout_s) + "s"));
      case http::ExchangeError::Kind::transfer:
        break;
    }
    std::throw_with_nested(LLMUnavailable(std::string("Ollama сетевая ошибка: ") + e.what()));
  }
  // The status is tested before the body is parsed, so an error page is reported with its HTTP
  // status and not as a reply that isn't JSON.
  if (reply.status < 200 || reply.status > 299)
    throw LLMUnavailable("Ollama недоступна (" + host_ + "): HTTP Error " + std::to_string(reply.status) + ": " +
                         reply.reason);
  logger().debug("llm: %s за %.0f мс", request.url, llm_detail::elapsed_ms(t0));
  return llm_detail::parse_reply(reply.body, "Ollama вернула не-JSON: ");
}

}  // namespace core
