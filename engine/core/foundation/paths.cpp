// platform.cpp: data folder rules; Windows paths are built as text so that the Windows
// rule gives Windows paths when it runs in a test on another system.
#include "core/foundation/paths.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/u8path.hpp"
#include "platform/environment.hpp"
#if defined(_WIN32)
#include "platform/shell.hpp"
#endif

namespace core {
namespace fs = std::filesystem;

namespace {

// Works out the per-user folders from three inputs: the system whose rules apply, an environment
// lookup and the home folder. The functions ending in _for take these as arguments; the plain ones
// supply the current values and call them, and each sub-folder is joined onto app_data_dir(). The
// system flag and the Downloads reader are the shared state, the first atomic, the second guarded
// by a mutex.
std::atomic<Os> g_os{build_os()};

std::mutex g_shell_folder_mutex;
#if defined(_WIN32)
ShellFolderReader g_shell_folder = platform::read_downloads_shell_folder;
#else
ShellFolderReader g_shell_folder;  // none on builds without a registry
#endif

fs::path _path(const std::string& utf8) { return path_from_utf8(utf8); }

// Treats a variable that is set but empty as unset, so that callers move on to their fallback
// instead of building a path on an empty base.
std::optional<std::string> _non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool _ends_with_separator(const std::string& s, Os os) {
  if (s.empty()) return false;
  char c = s.back();
  return c == '/' || (os == Os::Windows && c == '\\');
}

fs::path _join(Os os, const fs::path& base, std::initializer_list<std::string_view> parts) {
  // The library's own join uses the build's separator, which is wrong only for Windows rules on
  // another system; that case is joined as text below.
  if (os != Os::Windows || build_os() == Os::Windows) {
    fs::path out = base;
    for (auto p : parts) out /= path_from_utf8(p);
    return out;
  }
  std::string out = path_utf8(base);
  for (auto p : parts) {
    // Adds a backslash only where one is needed: "C:\Users\me" with "AppData" gives
    // "C:\Users\me\AppData", while a base ending in a slash of either kind gets no second one and
    // an empty base gets none in front.
    if (!out.empty() && !_ends_with_separator(out, os)) out += '\\';
    out += p;
  }
  return path_from_utf8(out);
}

}  // namespace

Os build_os() {
#if defined(_WIN32)
  return Os::Windows;
#elif defined(__APPLE__)
  return Os::MacOS;
#else
  return Os::Linux;
#endif
}

Os current_os() { return g_os.load(); }
void set_current_os(Os os) { g_os.store(os); }
bool is_windows() { return current_os() == Os::Windows; }
bool is_macos() { return current_os() == Os::MacOS; }
bool is_linux() { return current_os() == Os::Linux; }

std::optional<std::string> process_env(std::string_view name) { return platform::env_value(name); }

fs::path home_dir() {
  // Follows the build, not current_os(), since the variables come from the real process; switching
  // the flag leaves the home folder as it was.
  if (build_os() == Os::Windows) {
    if (auto v = _non_empty(process_env, "USERPROFILE")) return _path(*v);
    auto drive = process_env("HOMEDRIVE").value_or("");
    auto path = process_env("HOMEPATH").value_or("");
    // Joined as plain text because the two values are halves of one path: "C:" and "\Users\me"
    // give "C:\Users\me". A missing drive leaves the path alone.
    if (!path.empty()) return _path(drive + path);
  }
  if (auto v = _non_empty(process_env, "HOME")) return _path(*v);
  if (auto home = platform::account_home()) return _path(*home);
  return fs::path(".");
}

fs::path join_path(const fs::path& base, std::initializer_list<std::string_view> parts) {
  return _join(current_os(), base, parts);
}

fs::path app_data_dir_for(Os os, const EnvLookup& env, const fs::path& home) {
  switch (os) {
    case Os::Windows: {
      auto appdata = _non_empty(env, "APPDATA");
      fs::path base = appdata ? _path(*appdata) : _join(os, home, {"AppData", "Roaming"});
      return _join(os, base, {APP_NAME});
    }
    case Os::MacOS:
      return _join(os, home, {"Library", "Application Support", APP_NAME});
    case Os::Linux:
      break;
  }
  // Reached by the Linux case, which breaks out of the switch; the other two return inside it.
  auto xdg = _non_empty(env, "XDG_DATA_HOME");
  fs::path base = xdg ? _path(*xdg) : _join(os, home, {".local", "share"});
  return _join(os, base, {APP_NAME});
}

fs::path app_data_dir() { return app_data_dir_for(current_os(), process_env, home_dir()); }

fs::path ensure_app_data_dir() {
  fs::path d = app_data_dir();
  fs::create_directories(d);
  return d;
}

fs::path cuda_runtime_dir() { return join_path(app_data_dir(), {"runtime", "nvidia"}); }
fs::path models_dir() { return join_path(app_data_dir(), {"models"}); }
fs::path llm_models_dir() { return join_path(app_data_dir(), {"models", "llm"}); }
fs::path diar_models_dir() { return join_path(app_data_dir(), {"models", "diar"}); }
fs::path audio_dir() { return join_path(app_data_dir(), {"audio"}); }
fs::path studio_downloads_dir() { return join_path(app_data_dir(), {"studio-downloads"}); }
fs::path bin_dir() { return join_path(app_data_dir(), {"bin"}); }
fs::path analytics_path() { return join_path(app_data_dir(), {"analytics.json"}); }

std::string expand_windows_env(std::string_view text, const EnvLookup& env) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    auto close = text.find('%', i + 1);
    // A percent sign without a partner ends the scan, and the rest is copied as it stands: "50%
    // off" comes out unchanged.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, close - i - 1);
    // An empty name, as in "%%", is not looked up and so stays as written.
    std::optional<std::string> value = name.empty() ? std::nullopt : env(name);
    if (value) {
      out += *value;
    } else {
      out.append(text.substr(i, close - i + 1));  // unknown: stays as written
    }
    // Continues after the closing sign, so percent signs inside an inserted value are not expanded
    // again. In "%USERPROFILE%\Downloads" the closing sign is at 12, and the scan goes on at 13
    // with "\Downloads".
    i = close + 1;
  }
  return out;
}

void set_shell_folder_reader(ShellFolderReader reader) {
  std::lock_guard lock(g_shell_folder_mutex);
  g_shell_folder = std::move(reader);
}

fs::path downloads_dir_for(Os os, const EnvLookup& env, const fs::path& home, const ShellFolderReader& shell_folder) {
  if (os == Os::Windows) {
    // Calling an empty std::function would throw, so having no reader counts as having no value.
    std::optional<std::string> value = shell_folder ? shell_folder() : std::nullopt;
    if (value && !value->empty()) return _path(expand_windows_env(*value, env));
    auto profile = _non_empty(env, "USERPROFILE");
    return _join(os, profile ? _path(*profile) : home, {"Downloads"});
  }
  return _join(os, home, {"Downloads"});
}

fs::path downloads_dir() {
  ShellFolderReader reader;
  {
    std::lock_guard lock(g_shell_folder_mutex);
    // Copies the reader under the lock and calls it after release, so a slow reader does not block
    // set_shell_folder_reader().
    reader = g_shell_folder;
  }
  return downloads_dir_for(current_os(), process_env, home_dir(), reader);
}

}  // namespace core
