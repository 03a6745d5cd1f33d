// common.hpp: what the window bridge's handler groups (handlers/*.cpp) share: the
// conversions of request members, the bridge's log, the helpers of history rows, and the few
// operations that one group owns and another needs. Not for other modules.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/history/entry_schema.hpp"

namespace core {

/// Conversions of request members (a member that is missing, null, false, 0, "", [] or {}
/// takes the default).
namespace ipc_fields {
bool empty_like(const Json& v);
std::string text(const Json& req, const char* name);
bool flag(const Json& req, const char* name);
Json as_sent(const Json& req, const char* name);
/// Throws ValueError "<name>: ожидается целое число" for a value that is no integer.
long long integer(const Json& req, const char* name, long long dflt);
/// The member as sent; an empty array (`list`) or object (`object`) when it is empty-like.
Json list(const Json& req, const char* name);
Json object(const Json& req, const char* name);
}  // namespace ipc_fields

namespace ipc_app_detail {

log::Logger& logger();
/// "%H:%M" and "%Y-%m-%d" of an ISO 8601 time stamp as written; "" when it does not parse.
std::string stamp_hhmm(const Json& ts);
std::string stamp_ymd(const Json& ts);
/// A history entry's status as a dashboard or feed row shows it ("done", "error", "cancel").
const char* status_row(const Json& entry);
/// A member's text form; `dflt` when it is missing or empty-like.
std::string member_text(const Json& entry, EntryKey key, const std::string& dflt = "");

/// Empties the history, then removes the kept recordings, so a failed clear never leaves
/// entries whose audio is gone; either failure throws with its text. The entries removed.
/// Shared by the history clear and the data wipe (history.cpp).
int erase_history(BridgeContext& ctx);
/// After a glossary change: the terms shown are refreshed and the "glossary" push goes out.
/// Shared by the glossary requests and the data wipe (glossary.cpp).
void after_glossary_change(BridgeContext& ctx);
/// The running engine's diagnostic report when the application gave one, else a plain one;
/// its failure propagates. Shared by the report requests and feedback (system.cpp).
std::string report_text(BridgeContext& ctx);

}  // namespace ipc_app_detail
}  // namespace core
