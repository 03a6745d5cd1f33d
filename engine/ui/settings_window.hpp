// settings_window.hpp: the engine's own settings window for `--settings` (no desktop shell):
// fifteen configuration keys, start with Windows, a diagnostic report and the history with a
// search. The form logic works on plain form state, so it runs without any toolkit; the
// window itself is built on the toolkit of ui/toolkit.hpp.
//
// Threading: everything runs on the thread that calls run_settings, one handler at a time.
// Failures: bad form input is a warning and the key left out; the writer's and the report
// file's failures become the status line; other failures inside a handler are reported on
// standard error and leave the window open. A missing toolkit is one line on standard output.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/foundation/config.hpp"
#include "ui/toolkit.hpp"

namespace ui {

struct FieldRow {
  std::string_view section;
  std::string_view key;
  std::string_view label;
  FieldKind kind;
  std::vector<std::string_view> choices;
};

/// The form's rows, in order.
const std::vector<FieldRow>& fields();

using FieldKey = std::pair<std::string, std::string>;  // section, key
/// One value per row in the form's order: a JSON boolean for check boxes, else text.
using FormValues = std::vector<std::pair<FieldKey, core::Json>>;

/// The configuration's value of one row. Throws std::out_of_range for a pair no row names.
core::Json current_value(const core::Config& cfg, std::string_view section, std::string_view key);

/// Section -> key -> value for the writer: texts trimmed, `int` rows parsed (a failure is
/// the warning "settings: [s].k='…' не число — пропускаю" and the key left out).
core::Json form_to_updates(const FormValues& values);

/// What the window reaches outside the engine's foundation; the command line fills it in.
struct SettingsServices {
  /// The folder that receives config.local.toml.
  std::filesystem::path save_dir;
  /// Whether start with Windows is on now.
  std::function<bool()> autostart_enabled;
  /// Turns it on or off; returns the refusal's message ("Автозапуск доступен только на
  /// Windows") or nothing when done. Other failures throw.
  std::function<std::optional<std::string>(bool on)> set_autostart;
  /// The diagnostic report's text.
  std::function<std::string()> build_report;
  std::function<bool(const std::string&)> copy_to_clipboard;
  /// The per-user data folder, created; throws std::filesystem::filesystem_error.
  std::function<std::filesystem::path()> data_dir;
  /// Microphone names, one per device and host API; never throws.
  std::function<std::vector<std::string>()> input_devices;
  std::function<std::vector<core::Json>(long long n)> history_tail;
  std::function<std::vector<core::Json>(const std::string& query)> history_search;  // at most 50
};

/// The form while the window is open, and its handlers.
class SettingsForm {
 public:
  SettingsForm(const core::Config& cfg, SettingsServices services);

  FormValues values;        // vars_by_field
  bool autostart = false;   // the box
  std::string status;       // the status line
  std::string search;       // the search field
  std::string history;      // the history area's text

  /// The window's layout with the current values (the device list asked once).
  SettingsLayout layout() const;

  void on_save();
  void on_diagnostics();
  void on_search();
  /// Shows `entries` in the history area.
  void render(const std::vector<core::Json>& entries);
  /// The last 20 entries, as at open.
  void show_recent();

 private:
  SettingsServices services_;
  std::vector<std::string> devices_;
};

inline constexpr std::string_view kSettingsTitle = "Quillory — настройки";
inline constexpr std::string_view kReportFileName = "diagnostics.txt";

/// Opens the window and runs its event loop until it is closed. Without a toolkit, prints
/// "<toolkit> недоступен (…) — правьте config.local.toml вручную." to `out` and returns.
void run_settings(const core::Config& cfg, SettingsServices services, std::ostream& out,
                  const ToolkitLoader& toolkit = native_toolkit());

}  // namespace ui
