// oneshot.cpp: the one-shot console commands.
#include "main/oneshot.hpp"
#include "main/studio_service.hpp"

#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "core/foundation/version.hpp"
#include "core/history/history.hpp"
#include "core/foundation/paths.hpp"
#include "base/pyfmt.hpp"
#include "core/audio/recorder.hpp"
#include "core/history/stats.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "core/foundation/logsetup.hpp"
#include "core/system/autostart.hpp"
#include "base/u8path.hpp"

namespace orvel {
namespace {

using core::EntryKey;

// The substitute stands in only for an absent member; one that is present, even as null, is
// formatted by arg_str.
std::string _field(const core::Json& e, EntryKey key, std::string_view missing) {
  const core::Json* v = core::entry_member(e, key);
  if (!v) return std::string(missing);
  return core::arg_str(core::PyArg(*v));
}

// An absent or non-object latency record, or a total that is absent or not a number, gives 0.0, so
// such an entry prints "total 0" instead of failing the listing.
double _total_ms(const core::Json& e) {
  const core::Json* latency = core::entry_member(e, EntryKey::LatencyMs);
  if (!latency || !latency->is_object()) return 0.0;
  const core::Json* t = core::latency_member(*latency, core::LatencyKey::Total);
  if (!t || !t->is_number()) return 0.0;
  return t->get<double>();
}

// Unlike _field, null counts as empty here, which lets print_history use an empty result as the
// signal to fall back.
std::string _text_or_empty(const core::Json& e, EntryKey key) {
  const core::Json* v = core::entry_member(e, key);
  if (!v || v->is_null()) return {};
  std::string s = v->is_string() ? v->get<std::string>() : core::arg_str(core::PyArg(*v));
  return s;
}

}  // namespace

void print_history(std::ostream& out, const std::vector<core::Json>& entries) {
  if (entries.empty()) {
    out << "История пуста.\n";
    return;
  }
  for (const core::Json& e : entries) {
    std::string status = _field(e, EntryKey::Status, "?");
    const std::size_t width = core::text::length(status);
    // Pads short statuses so the columns line up: a status of length 2 gets 7 spaces, and one of 9
    // or more is left whole. The width comes from text::length, not the byte count that size()
    // would give.
    if (width < 9) status.append(9 - width, ' ');
    std::string window = _text_or_empty(e, EntryKey::TargetWindowTitle);
    if (window.empty()) window = "—";
    std::string text = _text_or_empty(e, EntryKey::CleanedText);
    // An entry whose cleaned text is absent, null or empty shows its raw text instead.
    if (text.empty()) text = _text_or_empty(e, EntryKey::RawText);
    out << "[" << _field(e, EntryKey::Ts, "?") << "] " << status << " ("
        << _field(e, EntryKey::Mode, core::EntryMode::kBlank) << ", total "
        << core::pyfmt("%.0f", _total_ms(e)) << " мс, окно: " << window << ")\n";
    out << "    " << text << "\n";
  }
}

// The one-shot commands and the settings window all resolve the file here, so they read the same
// history. A configured path takes precedence over the default name in the data folder.
std::filesystem::path history_file(const core::Config& cfg) {
  if (!cfg.storage.history_path.empty()) return core::path_from_utf8(cfg.storage.history_path);
  return core::app_data_dir() / std::string(core::kHistoryFileName);
}

int cmd_list_devices(std::ostream& out) {
  out << core::Recorder::list_devices() << "\n";
  return 0;
}

int cmd_hardware(std::ostream& out) {
  const core::HardwareInfo hw = core::detect();
  // The same detected record feeds the profile, the summary and the advice, so the two printed
  // lines cannot disagree.
  const std::string profile = core::classify_profile(hw);
  out << core::summary(hw) << "\n";
  out << "Профиль: " << profile << " — " << core::advice(hw, profile) << "\n";
  return 0;
}

int cmd_stats(std::ostream& out, const core::Config& cfg) {
  core::History history(history_file(cfg));
  out << core::stats::format_report(core::summarize_history(history)) << "\n";
  return 0;
}

int cmd_diagnostics(std::ostream& out, const core::Config& cfg) {
  core::History history(history_file(cfg));
  core::diagnostics::ReportInputs in;
  // Only the usage is filled in: there is no running engine to ask for its state, and with no
  // hardware record given the report detects it itself.
  in.usage = core::summarize_history(history);
  const std::string text = core::diagnostics::build_report(cfg, core::kVersion, in, core::diagnostics::system_probes());
  // The report is printed before the clipboard is tried, so a failed copy loses only the closing
  // note; the status stays 0.
  out << text << "\n";
  if (core::diagnostics::copy_to_clipboard(text)) out << "\n(скопировано в буфер обмена)\n";
  return 0;
}

int cmd_history(std::ostream& out, const core::Config& cfg, long long n) {
  core::History history(history_file(cfg));
  print_history(out, history.tail(n));
  return 0;
}

int cmd_search(std::ostream& out, const core::Config& cfg, const std::string& query) {
  core::History history(history_file(cfg));
  const std::vector<core::Json> found = history.search(query, 50);
  // The count is that of the list returned by the search, which is also what is printed; with no
  // match, "0" is followed by the empty-history line.
  out << "Найдено: " << found.size() << "\n";
  print_history(out, found);
  return 0;
}

// Lists the names of devices with at least one input channel, in the backend's order; output-only
// devices are dropped and equal names are kept.
std::vector<std::string> settings_microphones(const core::AudioBackendLoader& audio) {
  std::vector<std::string> names;
  try {
    const std::shared_ptr<core::AudioBackend> backend = audio();
    const int count = backend->device_count();
    for (int i = 0; i < count; ++i) {
      core::DeviceInfo info = backend->device_info(i);
      if (info.max_input_channels > 0) names.push_back(std::move(info.name));
    }
  } catch (const std::exception& e) {
    core::log::get("orvel.settings").debug("settings: аудиобиблиотека недоступна: %s", std::string(e.what()));
    // A failure part-way also discards the names already gathered, so the caller gets the whole
    // list or an empty one.
    return {};
  }
  return names;
}

ui::SettingsServices settings_services(const core::Config& cfg, core::AudioBackendLoader audio) {
  ui::SettingsServices s;
  // The per-user file is the one the loader reads first: a save reported as done there is one
  // the engine reads at its next start (the engine folder's file would lose to it).
  s.save_dir = core::ensure_app_data_dir();
  // A system that cannot provide start with Windows (no Run key here) starts the box clear;
  // ticking it then reports the refusal on save.
  s.autostart_enabled = [] {
    // Only AutostartError is turned into "off"; any other exception passes on to the caller.
    try {
      return core::autostart::is_enabled();
    } catch (const core::autostart::AutostartError&) {
      return false;
    }
  };
  // None means success and a string is the error text, so the window can show the refusal without
  // handling exceptions itself.
  s.set_autostart = [](bool on) -> std::optional<std::string> {
    try {
      if (on) {
        core::autostart::enable();
      } else {
        core::autostart::disable();
      }
    } catch (const core::autostart::AutostartError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  // The configuration is captured by value, so this callback does not depend on the caller's
  // reference staying valid.
  s.build_report = [cfg] {
    core::History history(history_file(cfg));  // anew for each report
    core::diagnostics::ReportInputs in;
    in.hw = core::detect();
    // The errors are read back from a file, whereas the running engine's own report takes them
    // from its in-memory ring.
    in.recent_errors = core::read_recent_errors_from_file(std::nullopt, 15);
    in.usage = core::summarize_history(history);
    return core::diagnostics::build_report(cfg, core::kVersion, in, core::diagnostics::system_probes());
  };
  s.copy_to_clipboard = [](const std::string& text) { return core::diagnostics::copy_to_clipboard(text); };
  s.data_dir = [] { return core::ensure_app_data_dir(); };
  // The loader is moved into the callback and used at each call, not while the services are being
  // assembled.
  s.input_devices = [audio = std::move(audio)] { return settings_microphones(audio); };
  auto history = std::make_shared<core::History>(history_file(cfg));  // one store for the window's life
  // This callback and the search below share ownership of the store, which lives until both are
  // gone.
  s.history_tail = [history](long long n) { return history->tail(n); };
  s.history_search = [history](const std::string& query) { return history->search(query, 50); };
  return s;
}

int cmd_settings(std::ostream& out, const core::Config& cfg) {
  // The services are built without an audio loader argument, so the declared default applies. The
  // status is 0 whenever the window returns normally.
  ui::run_settings(cfg, settings_services(cfg), out);
  return 0;
}

int cmd_transcribe(std::ostream& out, const core::Config& cfg, const std::string& source,
                   const std::optional<std::string>& format, const std::optional<std::string>& out_path) {
  // The status is whatever run_transcribe gives, unlike the other commands here, which return 0
  // unless they throw.
  return run_transcribe(out, cfg, source, format, out_path);
}

}  // namespace orvel
