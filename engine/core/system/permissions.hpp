// permissions.hpp: the macOS privacy permissions (microphone, accessibility, input
// monitoring) as the onboarding page asks for them. On every other system each status is
// "n/a", nothing is requested and no settings pane opens.
//
// The macOS calls go through platform::mac::Privacy. This build carries no binding of those
// frameworks, so on macOS every call fails the way a missing framework does: a status reads
// "undetermined", a request does nothing, no pane opens (each logged at DEBUG).
// Threading: stateless; any thread. Failure: nothing here throws.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/mac.hpp"

namespace core::permissions {

/// What the module reads of the system; tests pose as another one.
struct Host {
  std::function<bool()> is_macos;
  std::function<bool()> is_windows;
  std::shared_ptr<platform::mac::Privacy> privacy;  // null: no framework binding
};

/// The real system.
Host system_host();
/// Replaces the host (nullopt: back to the real system). For tests.
void set_host(std::optional<Host> host);

/// "granted", "denied", "undetermined" or "n/a".
std::string check_microphone();
std::string check_accessibility();
std::string check_input_monitoring();
/// Ask the system (macOS only; elsewhere nothing happens). Never wait for the answer.
void request_microphone();
void request_input_monitoring();

/// {platform, needed, microphone, accessibility, input_monitoring, all_granted}.
Json all_status();
/// "microphone" and "input_monitoring" are asked for (on macOS) and give true; any other name false.
bool request_permission(const std::string& which);
/// Opens the System Settings pane of a permission on macOS; false elsewhere or for an unknown name.
bool open_settings_pane(const std::string& name);

}  // namespace core::permissions
