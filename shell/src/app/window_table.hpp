// window_table.hpp: the shell's fixed configuration: identity, the five page windows in
// creation order, and the page addresses. Compiled in; read once at start.
#pragma once

#include <string>
#include <vector>

#include "platform/web_host.hpp"

namespace shell {

inline constexpr const char* kProductName = "Quillory";
inline constexpr const char* kShellVersion = "0.5.0";
/// Reverse-domain identifier (19 characters): the web-view data folder and the
/// single-instance lock are named after it.
inline constexpr const char* kAppId = "ru.quillory.desktop";

/// The five windows: overlay, main, settings, onboarding, studio.
const std::vector<WindowSpec>& window_table();

/// The labels in the order in which the engine's address is handed out.
const std::vector<std::string>& page_labels();

/// "<origin>/<page>" of a window, the address it is created with.
std::string page_address(const std::string& origin, const WindowSpec& window);

}  // namespace shell
