/*
 * Reports and requests macOS privacy permissions and opens their settings panes, with fixed
 * answers on other systems. Each check or request takes a copy of the current host, asks whether
 * this is macOS and only then reaches the frameworks. A std::exception from them is logged and
 * becomes a status, a false or a request without effect. The one changeable shared state is the
 * replacement host, guarded by a mutex that is released before the host's functions are called.
 */
#include "core/system/permissions.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "core/foundation/paths.hpp"

namespace core::permissions {

namespace {

log::Logger& logger() { return log::get("orvel.permissions"); }

std::mutex host_mu;
std::optional<Host> host_override;

// Returns a copy, so a set_host() on another thread does not disturb a call in progress, and the
// copied shared_ptr keeps the binding alive until that call ends.
Host host() {
  std::lock_guard g(host_mu);
  return host_override ? *host_override : system_host();
}

const std::map<std::string, std::string>& panes() {
  static const std::map<std::string, std::string> table{
      {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"input_monitoring", "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
  };
  return table;
}

/// The frameworks' calls; a build without their binding fails as a missing framework does.
platform::mac::Privacy& privacy(const Host& h) {
  if (!h.privacy) throw std::runtime_error("нет привязки к фреймворкам macOS");
  return *h.privacy;
}

// These permissions arrive as a plain yes or no, so one not yet asked for also reads "denied".
std::string granted_or_denied(bool yes) { return yes ? "granted" : "denied"; }

}  // namespace

Host system_host() {
  Host h;
  h.is_macos = [] { return core::is_macos(); };
  h.is_windows = [] { return core::is_windows(); };
  return h;
}

void set_host(std::optional<Host> h) {
  std::lock_guard g(host_mu);
  host_override = std::move(h);
}

std::string check_microphone() {
  const Host h = host();
  if (!h.is_macos()) return "n/a";
  try {
    // The framework answers with a number. Zero or an unknown value falls to the default, so a new
    // code is never taken for a grant.
    switch (privacy(h).microphone_authorization()) {
      case 3: return "granted";
      case 2:
      case 1: return "denied";  // restricted counts as denied
      default: return "undetermined";
    }
  } catch (const std::exception& e) {
    logger().debug("permissions: mic-статус недоступен: %s", e.what());
    return "undetermined";
  }
}

std::string check_accessibility() {
  const Host h = host();
  if (!h.is_macos()) return "n/a";
  try {
    return granted_or_denied(privacy(h).accessibility_trusted());
  } catch (const std::exception& e) {
    logger().debug("permissions: accessibility-статус недоступен: %s", e.what());
    // A failed query is kept apart from a refusal: "denied" is returned only when the framework
    // answered.
    return "undetermined";
  }
}

std::string check_input_monitoring() {
  const Host h = host();
  if (!h.is_macos()) return "n/a";
  try {
    return granted_or_denied(privacy(h).listen_event_access());
  } catch (const std::exception& e) {
    logger().debug("permissions: input-monitoring-статус недоступен: %s", e.what());
    return "undetermined";
  }
}

void request_microphone() {
  const Host h = host();
  if (!h.is_macos()) return;
  try {
    privacy(h).request_microphone_access();
  } catch (const std::exception& e) {
    logger().debug("permissions: запрос микрофона не удался: %s", e.what());
  }
}

void request_input_monitoring() {
  const Host h = host();
  if (!h.is_macos()) return;
  try {
    privacy(h).request_listen_event_access();
  } catch (const std::exception& e) {
    logger().debug("permissions: запрос input-monitoring не удался: %s", e.what());
  }
}

Json all_status() {
  const Host h = host();
  const std::string mic = check_microphone();
  const std::string ax = check_accessibility();
  const std::string im = check_input_monitoring();
  const bool mac = h.is_macos();
  bool all = true;
  // "undetermined" counts as not granted: two grants and one "undetermined" make this false. Off
  // macOS the three checks give "n/a", which passes.
  for (const std::string* s : {&mic, &ax, &im}) all = all && (*s == "granted" || *s == "n/a");
  return Json{{"platform", mac ? "macos" : h.is_windows() ? "windows" : "other"},
              {"needed", mac},
              {"microphone", mic},
              {"accessibility", ax},
              {"input_monitoring", im},
              {"all_granted", !mac || all}};
}

// True means that the name was known and the request was passed on, not that the permission was
// given; a failed request gives true as well.
bool request_permission(const std::string& which) {
  if (which == "microphone") {
    request_microphone();
    return true;
  }
  if (which == "input_monitoring") {
    request_input_monitoring();
    return true;
  }
  // "accessibility" ends here too: it has a settings pane in panes() but no request function.
  return false;
}

bool open_settings_pane(const std::string& name) {
  // The name only selects an entry, so what start_open() receives comes from the fixed table and
  // never from the caller's text.
  auto it = panes().find(name);
  if (it == panes().end()) return false;
  const Host h = host();
  if (!h.is_macos()) return false;
  try {
    privacy(h).start_open(it->second);
    // Reached when start_open() returned without throwing; whether the user changed anything there
    // is learnt from a later status check.
    return true;
  } catch (const std::exception& e) {
    logger().debug("permissions: open(%s): %s", name, e.what());
    return false;
  }
}

}  // namespace core::permissions
