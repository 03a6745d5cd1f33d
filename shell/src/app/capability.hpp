// capability.hpp: the one permission set of the embedded pages: which page-bridge
// operations a window may use. The shell's own commands (`core_status`, `open_data_folder`)
// are outside it: every page window may call them. Pure functions.
#pragma once

#include <optional>
#include <string>

namespace shell {

/// The permission that allows a bridge operation ("window:allow-show" for "window.show"),
/// none for an operation the bridge does not know.
std::optional<std::string> permission_for(const std::string& op);

/// True when the capability grants `permission` to the window `label`.
bool granted(const std::string& label, const std::string& permission);

/// None when window `label` may run `op`; otherwise the permission error for the page.
std::optional<std::string> check_permission(const std::string& label, const std::string& op);

}  // namespace shell
