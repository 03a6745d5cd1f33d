// window_behaviour.hpp: the shell's native behaviour around the page windows: the tray and its
// menu, bringing a window forward, hiding instead of closing, and the overlay's placement.
// Every window operation here fails silently and the next step still runs.
// Threading: called on the event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/web_host.hpp"

namespace shell {

inline constexpr const char* kGotoDiagnostics = "goto-diagnostics";

/// What the tray's menu items do besides window operations.
struct TrayActions {
  std::function<void()> open_data_folder;
  std::function<void()> quit;
};

/// The tray: tooltip "Quillory", the menu of six items and a separator, menu on the right
/// button only, and its two handlers.
TraySpec tray_spec(WebHost& host, TrayActions actions);

/// The menu handler: the action of a known id; nothing for any other.
void on_tray_menu(WebHost& host, const TrayActions& actions, const std::string& id);

/// The icon handler: a released left click shows the main window; anything else does nothing.
void on_tray_event(WebHost& host, const TrayEvent& event);

/// Unminimize, show, focus: each step's failure ignored. Nothing for an unknown label.
void show_window(WebHost& host, const std::string& label);

/// The close-request veto of the page windows: hides the window instead. When onboarding goes
/// and no tray icon is on screen, the main window comes forward: nothing else would be left
/// to click.
bool hide_on_close(WebHost& host, const std::string& label);

/// The overlay's position: centred horizontally on its monitor, 72 scaled pixels above the
/// monitor's bottom edge (full bounds, not the work area). 32-bit, truncating toward zero.
std::pair<std::int32_t, std::int32_t> overlay_position(const Monitor& monitor, const PhysicalSize& outer);

/// Makes the overlay click-through, then places it; a failed step leaves it where it is.
void prepare_overlay(WebHost& host);

}  // namespace shell
