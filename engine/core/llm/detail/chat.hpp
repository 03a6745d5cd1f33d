// detail/chat.hpp: what the chat backends share: the message list, the host without its
// trailing "/", the JSON body of a request and the answer text picked from a reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/llm/llm_backend.hpp"

namespace core::llm_detail {

/// [{"role": "system", ...} when `system` is not empty, {"role": "user", ...}].
Json chat_messages(std::string_view system, std::string_view user);

/// `host` with every trailing "/" removed.
std::string trim_host(std::string_view host);

/// Lays `options` over `target` (an object): a known key keeps its place, a new one is appended.
void lay_over(Json& target, const LLMOptions& options);

/// The request body: ", " and ": " separators, every non-ASCII character as a \u escape.
std::string request_body(const Json& payload);

/// The caller's budget when given and not zero, else the configured one.
double budget(std::optional<double> timeout_s, double configured_s);

/// The trimmed answer at reply[a][b]...: null or an empty value gives "", a missing step or
/// a value of another kind raises LLMError "<unexpected_prefix><whole reply>".
std::string answer_at(const Json& reply, std::initializer_list<Json> path, const std::string& unexpected_prefix);

/// The reply body parsed; not JSON raises LLMError "<not_json_prefix>" and its first 200
/// characters as a quoted literal.
Json parse_reply(const std::string& body, const std::string& not_json_prefix);

/// How long since `t0` in milliseconds (the debug line of each exchange).
double elapsed_ms(double t0);

}  // namespace core::llm_detail
