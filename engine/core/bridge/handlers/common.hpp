// ipc_app_detail.hpp: helpers shared by the window bridge's source files (ipc_app*.cpp);
// not for other modules.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/log.hpp"

namespace core::ipc_app_detail {

log::Logger& logger();
/// A history entry's status as a dashboard or feed row shows it ("done", "error", "cancel").
const char* status_row(const Json& entry);
/// A member's text form; `dflt` when it is missing or empty-like.
std::string member_text(const Json& entry, const char* name, const std::string& dflt = "");

}  // namespace core::ipc_app_detail
