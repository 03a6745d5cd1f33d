/*
 * Turns the program's start at login on and off through one value in the Windows run key. Public
 * calls work on a copy of the host, either the override from set_host or the real system. enable
 * stores a given command or the one command_line builds; disable and current work on the same
 * value name. Off Windows the two writers throw AutostartError, while current answers none.
 */
#include "core/system/autostart.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/u8path.hpp"
#include "core/foundation/paths.hpp"
#include "platform/process.hpp"

namespace core::autostart {

namespace {

log::Logger& _log() { return log::get("orvel.autostart"); }

std::mutex host_mu;
std::optional<Host> host_override;

// Returns a copy, so the mutex is not held during registry work and a later set_host does not
// disturb a call in progress.
Host host() {
  std::lock_guard g(host_mu);
  return host_override ? *host_override : system_host();
}

std::string native(std::filesystem::path p) { return path_utf8(p.make_preferred()); }

/// Registry access; off Windows there is none.
platform::RunKey& _registry(const Host& h) {
  if (!h.is_windows() || !h.run_key) throw AutostartError();
  return *h.run_key;
}

}  // namespace

Host system_host() {
  Host h;
  h.is_windows = [] { return core::is_windows(); };
  h.run_key = platform::system_run_key();
  const std::optional<std::filesystem::path> exe = platform::current_executable();
  h.executable = exe ? *exe : std::filesystem::current_path() / "quillory";
  return h;
}

void set_host(std::optional<Host> h) {
  std::lock_guard g(host_mu);
  host_override = std::move(h);
}

namespace detail {
// Looks two levels up: for "App/engine/core.exe" the candidate lies in "App". Links and ".." are
// resolved first, or the parent steps could end elsewhere.
std::optional<std::filesystem::path> installed_exe() {
  Host h = host();
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::weakly_canonical(std::filesystem::absolute(h.executable), ec);
  if (ec) exe = std::filesystem::absolute(h.executable);
  std::filesystem::path shell = exe.parent_path().parent_path() / INSTALLED_EXE_NAME;
  if (std::filesystem::exists(shell, ec)) return shell;
  return std::nullopt;
}
}  // namespace detail

// The installed program is tried when neither argument is given. Paths are quoted because they may
// contain spaces.
std::string command_line(const std::optional<std::filesystem::path>& interpreter,
                         const std::optional<std::filesystem::path>& script) {
  if (!interpreter && !script) {
    if (auto shell = detail::installed_exe()) return "\"" + native(*shell) + "\"";
  }
  Host h = host();
  std::filesystem::path interp;
  if (interpreter) {
    interp = *interpreter;
  } else {
    interp = h.executable;
    std::filesystem::path twin = h.executable.parent_path() / WINDOWLESS_TWIN_NAME;
    std::error_code ec;
    if (std::filesystem::exists(twin, ec)) interp = twin;
  }
  // The engine is a program of its own: it needs no interpreter and no script, so without
  // a given script the command is the program alone.
  if (!script) return "\"" + native(interp) + "\"";
  return "\"" + native(interp) + "\" \"" + native(*script) + "\"";
}

void enable(const std::optional<std::string>& command) {
  // An empty command counts as none given.
  std::string cmd = command && !command->empty() ? *command : command_line();
  Host h = host();
  _registry(h).set(std::string(VALUE_NAME), cmd);
  _log().info("autostart: включён — %s", cmd);
}

void disable() {
  Host h = host();
  platform::RunKey& key = _registry(h);
  try {
    key.remove(std::string(VALUE_NAME));
    _log().info("autostart: выключен");
  } catch (const platform::RunKeyError& e) {
    // A missing value is the wanted state already, so repeating disable succeeds; other registry
    // errors reach the caller.
    if (!e.not_found) throw;
    _log().debug("autostart: записи и не было");
  }
}

std::optional<std::string> current() {
  Host h = host();
  if (!h.is_windows()) return std::nullopt;
  return _registry(h).query(std::string(VALUE_NAME));
}

// Tests presence alone, not whether the stored command still matches command_line.
bool is_enabled() { return current().has_value(); }

}  // namespace core::autostart
