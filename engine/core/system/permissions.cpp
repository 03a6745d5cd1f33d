#include "core/system/permissions.hpp"

#include <map>

#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "platform/process.hpp"

namespace core::permissions {

namespace {

log::Logger& logger() { return log::get("orvel.permissions"); }

const std::map<std::string, std::string>& panes() {
  static const std::map<std::string, std::string> table{
      {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"input_monitoring", "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
  };
  return table;
}

// Without a framework binding the status cannot be read, which the rules report as undetermined.
std::string unreadable(const char* what) {
  logger().debug("permissions: %s-статус недоступен: %s", what, "нет привязки к фреймворкам macOS");
  return "undetermined";
}

}  // namespace

std::string check_microphone() { return is_macos() ? unreadable("mic") : "n/a"; }
std::string check_accessibility() { return is_macos() ? unreadable("accessibility") : "n/a"; }
std::string check_input_monitoring() { return is_macos() ? unreadable("input_monitoring") : "n/a"; }

Json all_status() {
  const bool mac = is_macos();
  Json out = {{"platform", mac ? "macos" : is_windows() ? "windows" : "other"}, {"needed", mac}};
  bool all = true;
  for (const auto& [key, status] : {std::pair{"microphone", check_microphone()},
                                    std::pair{"accessibility", check_accessibility()},
                                    std::pair{"input_monitoring", check_input_monitoring()}}) {
    out[key] = status;
    all = all && (status == "granted" || status == "n/a");
  }
  out["all_granted"] = !mac || all;
  return out;
}

bool request_permission(const std::string& which) {
  if (which != "microphone" && which != "input_monitoring") return false;
  if (is_macos()) logger().debug("permissions: запрос %s недоступен без привязки к macOS", which);
  return true;
}

bool open_settings_pane(const std::string& name) {
  auto it = panes().find(name);
  if (it == panes().end() || !is_macos()) return false;
  const platform::ProcessResult r = platform::run_process({"/usr/bin/open", it->second});
  if (!r.started || r.timed_out || r.exit_code != 0) {
    logger().debug("permissions: не открыл настройки %s: %s", name, r.error);
    return false;
  }
  return true;
}

}  // namespace core::permissions
