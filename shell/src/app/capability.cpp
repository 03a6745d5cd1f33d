/*
 * Decides whether the page in a given window may run a bridge operation. check_permission first
 * translates the operation into a permission name, then asks granted, which requires both a listed
 * window label and a granted permission. The grants are not per window: each listed window holds
 * the same set. The tables are built on first use and do not change afterwards, and all matching
 * is by exact string.
 */
#include "app/capability.hpp"

#include <map>
#include <set>

namespace shell {

namespace {

// Every operation the page bridge knows, with the permission it needs. Those whose permission
// is not granted below exist so that a page gets the permission error, not "unknown".
const std::map<std::string, std::string>& op_permissions() {
  // An entry here does not allow anything by itself: the permission must also be in
  // granted_permissions. Operations may share one, as both updater entries do with
  // "updater:default".
  static const std::map<std::string, std::string> table{
      {"event.emit", "core:default"},
      {"event.emit_to", "core:default"},
      {"app.version", "core:default"},
      {"app.name", "core:default"},
      {"window.current", "core:default"},
      {"window.exists", "core:default"},
      {"window.is_visible", "core:default"},
      {"window.start_dragging", "window:allow-start-dragging"},
      {"window.minimize", "window:allow-minimize"},
      {"window.close", "window:allow-close"},
      {"window.show", "window:allow-show"},
      {"window.unminimize", "window:allow-unminimize"},
      {"window.set_focus", "window:allow-set-focus"},
      {"window.hide", "window:allow-hide"},
      {"window.create", "window:allow-create"},
      {"window.set_size", "window:allow-set-size"},
      {"window.set_position", "window:allow-set-position"},
      {"window.set_ignore_cursor_events", "window:allow-set-ignore-cursor-events"},
      {"window.maximize", "window:allow-maximize"},
      {"dialog.open", "dialog:allow-open"},
      {"dialog.save", "dialog:allow-save"},
      {"dialog.message", "dialog:allow-message"},
      {"dialog.ask", "dialog:allow-ask"},
      {"dialog.confirm", "dialog:allow-confirm"},
      {"updater.check", "updater:default"},
      {"updater.download_and_install", "updater:default"},
      {"process.restart", "process:allow-restart"},
      {"process.exit", "process:allow-exit"},
  };
  return table;
}

const std::set<std::string>& granted_permissions() {
  // "window:allow-maximize" is absent, for example, so window.maximize is refused in every window.
  static const std::set<std::string> set{
      "core:default",        "window:allow-start-dragging", "window:allow-minimize", "window:allow-close",
      "window:allow-show",   "window:allow-unminimize",     "window:allow-set-focus", "window:allow-hide",
      "dialog:allow-open",   "dialog:allow-save",           "updater:default",        "process:allow-restart",
  };
  return set;
}

const std::set<std::string>& capability_windows() {
  // A window whose label is missing here is refused even the "core:default" operations.
  static const std::set<std::string> set{"main", "onboarding", "overlay", "settings", "studio"};
  return set;
}

}  // namespace

std::optional<std::string> permission_for(const std::string& op) {
  const auto& table = op_permissions();
  if (auto it = table.find(op); it != table.end()) return it->second;
  return std::nullopt;
}

bool granted(const std::string& label, const std::string& permission) {
  return capability_windows().count(label) > 0 && granted_permissions().count(permission) > 0;
}

// The result is the refusal's message, so an empty optional means allowed. For window "main",
// "window.show" gives nothing and "dialog.ask" a message naming "dialog:allow-ask". An unknown
// operation is reported first, whatever the label.
std::optional<std::string> check_permission(const std::string& label, const std::string& op) {
  auto permission = permission_for(op);
  if (!permission) return "неизвестная операция моста: " + op;
  if (granted(label, *permission)) return std::nullopt;
  return op + " запрещено: у окна " + label + " нет разрешения " + *permission;
}

}  // namespace shell
