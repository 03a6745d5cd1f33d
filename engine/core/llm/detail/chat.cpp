/*
 * Builds the request parts and reads the replies for the chat backends. A call first assembles
 * messages, options and time budget; afterwards parse_reply turns a raw body into JSON and
 * answer_at picks the text out of it. The functions keep no state of their own, and unusable
 * replies surface as LLMError.
 */
#include "core/llm/detail/chat.hpp"

#include <exception>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace core::llm_detail {

Json chat_messages(std::string_view system, std::string_view user) {
  Json messages = Json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", std::string(system)}});
  messages.push_back({{"role", "user"}, {"content", std::string(user)}});
  return messages;
}

std::string trim_host(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

void lay_over(Json& target, const LLMOptions& options) {
  for (const auto& [key, value] : options.map().items()) target[key] = value;
}

std::string request_body(const Json& payload) {
  DumpOptions o;
  o.ensure_ascii = true;
  return dumps(payload, o);
}

double budget(std::optional<double> timeout_s, double configured_s) {
  return timeout_s && *timeout_s != 0.0 ? *timeout_s : configured_s;
}

namespace {
// Besides null, the values false, 0, "", [] and {} count as empty, so answer_at returns "" for
// them and does not raise an error.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return v.empty();  // array, object
}
}  // namespace

std::string answer_at(const Json& reply, std::initializer_list<Json> path, const std::string& unexpected_prefix) {
  // Walks the reply one step at a time without copying it: a string step needs an object with that
  // key, an integer step an array long enough. For {"choices": []} the step 0 fails, and the whole
  // reply goes into the error.
  const Json* at = &reply;
  bool found = true;
  for (const Json& step : path) {
    if (step.is_string() && at->is_object() && at->contains(step.get<std::string>())) {
      at = &(*at)[step.get<std::string>()];
    } else if (step.is_number_integer() && at->is_array() && step.get<std::size_t>() < at->size()) {
      at = &(*at)[step.get<std::size_t>()];
    } else {
      found = false;
      break;
    }
  }
  if (found && is_empty_value(*at)) return {};
  if (found && at->is_string()) return text::strip(at->get_ref<const std::string&>());
  throw LLMError(unexpected_prefix + dumps(reply), unexpected_prefix.size());
}

Json parse_reply(const std::string& body, const std::string& not_json_prefix) {
  try {
    return loads(body);
  } catch (const JsonError&) {
    // The body may hold any bytes, so it is made valid UTF-8 before being cut and quoted; the
    // parser's error stays nested.
    std::throw_with_nested(
        LLMError(not_json_prefix + text::repr(text::cut(text::to_valid_utf8(body), 200)), not_json_prefix.size()));
  }
}

double elapsed_ms(double t0) { return (system_clock().perf_counter() - t0) * 1000.0; }

}  // namespace core::llm_detail
