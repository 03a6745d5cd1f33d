// oneshot.cpp: the one-shot console commands.
#include "main/oneshot.hpp"

#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "core/foundation/version.hpp"
#include "core/history/history.hpp"
#include "core/foundation/paths.hpp"
#include "base/pyfmt.hpp"
#include "core/audio/recorder.hpp"
#include "core/history/stats.hpp"
#include "base/text.hpp"

namespace orvel {
namespace {

std::string _field(const core::Json& e, const char* key, const char* missing) {
  auto it = e.find(key);
  if (it == e.end()) return missing;
  return core::arg_str(core::PyArg(*it));
}

double _total_ms(const core::Json& e) {
  auto it = e.find("latency_ms");
  if (it == e.end() || !it->is_object()) return 0.0;
  auto t = it->find("total");
  if (t == it->end() || !t->is_number()) return 0.0;
  return t->get<double>();
}

std::string _text_or_empty(const core::Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || it->is_null()) return {};
  std::string s = it->is_string() ? it->get<std::string>() : core::arg_str(core::PyArg(*it));
  return s;
}

}  // namespace

void print_history(std::ostream& out, const std::vector<core::Json>& entries) {
  if (entries.empty()) {
    out << "История пуста.\n";
    return;
  }
  for (const core::Json& e : entries) {
    std::string status = _field(e, "status", "?");
    const std::size_t width = core::text::length(status);
    if (width < 9) status.append(9 - width, ' ');
    std::string window = _text_or_empty(e, "target_window_title");
    if (window.empty()) window = "—";
    std::string text = _text_or_empty(e, "cleaned_text");
    if (text.empty()) text = _text_or_empty(e, "raw_text");
    out << "[" << _field(e, "ts", "?") << "] " << status << " (" << _field(e, "mode", "raw") << ", total "
        << core::pyfmt("%.0f", _total_ms(e)) << " мс, окно: " << window << ")\n";
    out << "    " << text << "\n";
  }
}

std::filesystem::path history_file(const core::Config& cfg) {
  if (!cfg.storage.history_path.empty()) return cfg.storage.history_path;
  return core::app_data_dir() / std::string(core::kHistoryFileName);
}

int cmd_list_devices(std::ostream& out) {
  out << core::Recorder::list_devices() << "\n";
  return 0;
}

int cmd_hardware(std::ostream& out) {
  const core::HardwareInfo hw = core::detect();
  const std::string profile = core::classify_profile(hw);
  out << core::summary(hw) << "\n";
  out << "Профиль: " << profile << " — " << core::advice(hw, profile) << "\n";
  return 0;
}

int cmd_stats(std::ostream& out, const core::Config& cfg) {
  core::History history(history_file(cfg));
  out << core::stats::format_report(core::stats::summarize(history.all_entries())) << "\n";
  return 0;
}

int cmd_diagnostics(std::ostream& out, const core::Config& cfg) {
  core::History history(history_file(cfg));
  core::diagnostics::ReportInputs in;
  in.usage = core::stats::summarize(history.all_entries());
  const std::string text = core::diagnostics::build_report(cfg, core::kVersion, in, core::diagnostics::system_probes());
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
  out << "Найдено: " << found.size() << "\n";
  print_history(out, found);
  return 0;
}

int cmd_settings(std::ostream& out, const core::Config&, const std::filesystem::path&) {
  // The legacy settings window needs a windowing toolkit this build does not carry.
  out << "Окно настроек недоступно: оконный интерфейс не собран. Настройки — в приложении Quillory.\n";
  return 0;
}

int cmd_transcribe(std::ostream& out, const core::Config&, const std::string& source,
                   const std::optional<std::string>&, const std::optional<std::string>&) {
  out << "Студия недоступна в этой сборке: не удалось транскрибировать " << source << "\n";
  return 1;
}

}  // namespace orvel
