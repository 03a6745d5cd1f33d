// permissions.hpp: the macOS privacy permissions (microphone, accessibility, input
// monitoring) as the onboarding page asks for them. On every other system each status is
// "n/a", nothing is requested and no settings pane opens.
//
// This build carries no macOS framework binding, so on macOS a status reads as
// "undetermined" (the rule for a status that cannot be read) and only the settings panes
// open, through the system's `open` command.
// Threading: stateless; any thread. Failure: nothing here throws.
#pragma once

#include <string>

#include "base/json.hpp"

namespace core::permissions {

/// "granted", "denied", "undetermined" or "n/a".
std::string check_microphone();
std::string check_accessibility();
std::string check_input_monitoring();

/// {platform, needed, microphone, accessibility, input_monitoring, all_granted}.
Json all_status();
/// "microphone" and "input_monitoring" are asked for (on macOS) and give true; any other name false.
bool request_permission(const std::string& which);
/// Opens the System Settings pane of a permission on macOS; false elsewhere or for an unknown name.
bool open_settings_pane(const std::string& name);

}  // namespace core::permissions
