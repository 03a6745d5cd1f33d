// outcome.hpp: the {ok, error} shapes of an operation's outcome, built in one place. An
// outcome says `ok` first ({"ok": true, …} or {"ok": false, "error": …}).
// Key order is part of what pages receive, so every builder keeps it as documented.
// Pure functions; they throw only what building a JSON value throws.
#pragma once

#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace core::reply {

/// {"ok": succeeded} followed by the members of `fields` in their order: a result whose
/// success is known only when it is built (a report saved or copied, a device opened).
[[nodiscard]] inline Json outcome(bool succeeded, Json fields = Json::object()) {
  Json out = {{"ok", succeeded}};
  for (auto& [k, v] : fields.items()) out[k] = std::move(v);
  return out;
}

/// {"ok": true} followed by the members of `fields`: the operation did what it was asked.
[[nodiscard]] inline Json ok(Json fields = Json::object()) { return outcome(true, std::move(fields)); }

/// {"ok": false, "error": error}: the operation could not do it; the request itself succeeded.
[[nodiscard]] inline Json fail(std::string_view error) { return Json{{"ok", false}, {"error", std::string(error)}}; }

/// The members of `head`, then those of `body`: a reply that first says what it is about
/// ({"device": …, "ok": …}).
[[nodiscard]] inline Json about(Json head, Json body) {
  for (auto& [k, v] : body.items()) head[k] = std::move(v);
  return head;
}

}  // namespace core::reply
