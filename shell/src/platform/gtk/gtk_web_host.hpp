// gtk_web_host.hpp: WebHost on GTK 3 and WebKitGTK. Pages are served from memory under the
// registered scheme "quillory" (origin "quillory://app") with the content policy header; the
// page bridge is a script-message handler with replies; the tray is a GtkStatusIcon, the one
// GTK tray that reports which button was pressed (an app indicator only opens its menu, so a
// left click could not show the main window); single instance is a lock file plus a local
// socket in the user's runtime folder. The page windows share one web process: a page that
// ends it (a crash, the memory limit) takes every window down, and each window loads its
// page again, all in one new process.
#pragma once

#include <memory>

#include "platform/web_host.hpp"

namespace shell {

inline constexpr const char* kGtkScheme = "quillory";
inline constexpr const char* kGtkOrigin = "quillory://app";

struct GtkHostOptions {
  /// One web process for every window (related views of one context), its pages painted on
  /// the CPU and drawn without the GL compositor. Off: WebKit's own model and drawing, a
  /// process per window, kept only so a benchmark can measure the two.
  bool shared_web_process = true;
};

std::unique_ptr<WebHost> make_gtk_web_host(int argc, char** argv, GtkHostOptions options = {});

}  // namespace shell
