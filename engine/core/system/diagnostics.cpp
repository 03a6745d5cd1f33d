// diagnostics.cpp: assembling, copying and saving the diagnostic report.
#include "core/system/diagnostics.hpp"

#include <ctime>
#include <fstream>

#include "base/clock.hpp"
#include "base/u8path.hpp"
#include "core/audio/audio_portaudio.hpp"
#include "core/system/autostart.hpp"
#include "core/foundation/crashguard.hpp"
#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"

namespace core::diagnostics {
namespace {

log::Logger& _log() {
  static log::Logger& l = log::get("orvel.diagnostics");
  return l;
}

// The failure's class name without its namespace, as the report's reader knows it.
std::string _type_name() { return crashguard::error_type_name(std::current_exception()); }

// An empty loader stands for the platform's clipboard. The system services are reached only when
// the returned function is called, so a failure there surfaces inside the caller's own try block.
ClipboardLoader _or_system(const ClipboardLoader& loader) {
  return loader ? loader : ClipboardLoader([] { return platform::system_services().clipboard(); });
}

std::string _local_now() {
  const SystemClock clock;
  return clock.local_time(clock.time()).format("%Y-%m-%d %H:%M:%S");
}

}  // namespace

// Only the is_windows() check runs here. The other probes are functions that touch their facility
// when they are called, so making the set opens no audio device and no clipboard.
Probes system_probes() {
  Probes p;
  p.audio = [] { return std::shared_ptr<AudioBackend>(std::make_shared<PortAudioBackend>()); };
  p.clipboard_available = [] { return _or_system({})() != nullptr; };
  p.getenv = [](const std::string& name) { return process_env(name); };
  p.autostart_command = [] { return autostart::current(); };
  p.is_windows = is_windows();
  return p;
}

// The values come straight from the configuration, so these rows tell what was asked for; what is
// actually working is told by component_statuses().
Rows cfg_summary(const Config& cfg) {
  return {
      {"ASR-модель", cfg.asr.model + " (" + cfg.asr.device + "/" + cfg.asr.compute_type + ")"},
      {"Язык ASR", cfg.asr.language},
      {"Чистка", cfg.cleanup.mode + " (" + (cfg.cleanup.enabled ? "включена" : "выключена") + ")"},
      {"LLM", cfg.llm.backend + " / " + cfg.llm.model},
      {"Глоссарий", cfg.glossary.enabled ? "включён" : "выключен"},
      {"Command Mode", cfg.command.enabled ? "включён" : "выключен"},
      {"strict_local", cfg.cloud.strict_local ? "да" : "нет"},
      {"Хоткей диктовки", cfg.hotkeys.push_to_talk},
  };
}

// The audio, clipboard and autostart probes each have their own try block, so one that throws
// changes only the text of its own row and the later rows still appear.
Rows component_statuses(const Config& cfg, const std::optional<LiveApp>& app, const Probes& probes) {
  Rows rows;
  std::string mic;
  try {
    // The row shows an error's type name and not its message, so this text does not reach the
    // report.
    if (!probes.audio) throw std::runtime_error("no audio library");
    std::shared_ptr<AudioBackend> backend = probes.audio();
    int n = 0;
    const int count = backend->device_count();
    // Playback-only devices have no input channels and are not counted: of five devices with two
    // that record, n is 2.
    for (int i = 0; i < count; ++i)
      if (backend->device_info(i).max_input_channels > 0) ++n;
    mic = n > 0 ? count_ru(n, "устройство ввода", "устройства ввода", "устройств ввода") : "нет устройств ввода";
  } catch (...) {
    mic = "PortAudio недоступен (" + _type_name() + ")";
  }
  rows.emplace_back("Микрофон", mic);
  bool clip = false;
  try {
    // An unset probe counts as unavailable; the left operand keeps an empty function from being
    // called.
    clip = probes.clipboard_available && probes.clipboard_available();
  } catch (...) {
    // A probe that fails reports the clipboard as unavailable, which is what the row says.
  }
  rows.emplace_back("Буфер обмена", std::string("clipboard") + (clip ? " доступен" : " недоступен"));
  // The dash covers both no live application and an application without a recogniser; yes or no
  // appears only when the state is known.
  rows.emplace_back("ASR загружена", app && app->asr_loaded ? (*app->asr_loaded ? "да" : "нет") : "—");
  // Unlike the row above, a hook known to be stopped and a hook of unknown state both give the
  // dash.
  rows.emplace_back("Хоткей-хук", app && app->hotkeys_running.value_or(false) ? "запущен" : "—");
  std::string key = "нет ключа";
  if (!cfg.cloud.api_key_env.empty() && probes.getenv) {
    const std::optional<std::string> v = probes.getenv(cfg.cloud.api_key_env);
    // A variable holding only whitespace counts as no key. The value is tested and dropped here,
    // so it does not enter the row.
    if (v && !text::strip(*v).empty()) key = "задан";
  }
  rows.emplace_back("Облако (ключ)", key);
  std::string autostart = "—";
  // Off Windows the probe is not called and the dash stays. On Windows an unset probe, a missing
  // value and an empty command all read as switched off.
  if (probes.is_windows) {
    try {
      std::optional<std::string> cmd = probes.autostart_command ? probes.autostart_command() : std::nullopt;
      autostart = cmd && !cmd->empty() ? *cmd : "выключен";
    } catch (...) {
      autostart = "ошибка проверки (" + _type_name() + ")";
    }
  }
  rows.emplace_back("Автозапуск", autostart);
  return rows;
}

std::string build_report(const Config& cfg, const std::string& version, const ReportInputs& in,
                         const Probes& probes) {
  // Detection can block while it waits for nvidia-smi, so a caller that already holds a
  // HardwareInfo should pass it in.
  const HardwareInfo hw = in.hw ? *in.hw : detect();
  // Worked out once and handed to advice() below, so the printed profile and its advice cannot
  // disagree.
  const std::string profile = classify_profile(hw);
  std::vector<std::string> lines;
  lines.push_back("=== Quillory — диагностический отчёт ===");
  lines.push_back("Сгенерирован: " + (in.generated_at.empty() ? _local_now() : in.generated_at));
  lines.push_back("");
  lines.push_back("[Версия и ОС]");
  lines.push_back("Quillory: " + version);
  // With an empty version the joined text would end in a space; rstrip removes it.
  lines.push_back(text::rstrip("ОС: " + hw.os_name + " " + hw.os_version));
  lines.push_back("Среда выполнения: " + hw.runtime_version);
  lines.push_back("");
  lines.push_back("[Железо]");
  lines.push_back(summary(hw));
  if (hw.nvidia_driver && !hw.nvidia_driver->empty()) lines.push_back("Драйвер NVIDIA: " + *hw.nvidia_driver);
  lines.push_back("Профиль: " + profile + " — " + advice(hw, profile));
  lines.push_back("");
  lines.push_back("[Конфигурация]");
  for (const auto& [label, value] : cfg_summary(cfg)) lines.push_back(label + ": " + value);
  if (cfg.source_path && !cfg.source_path->empty()) lines.push_back("Источник конфига: " + *cfg.source_path);
  lines.push_back("");
  lines.push_back("[Статусы компонентов]");
  for (const auto& [label, value] : component_statuses(cfg, in.app, probes)) lines.push_back(label + ": " + value);
  lines.push_back("");
  if (in.usage) {
    lines.push_back("[Статистика использования]");
    lines.push_back(stats::format_report(*in.usage));
    lines.push_back("");
  }
  // A missing list and an empty one give the same section: a count of 0 and the word for none.
  const std::vector<std::string> errors = in.recent_errors.value_or(std::vector<std::string>{});
  lines.push_back("[Последние ошибки (" + std::to_string(errors.size()) + ")]");
  if (errors.empty()) lines.push_back("нет");
  for (const std::string& e : errors) lines.push_back(e);
  lines.push_back("");
  lines.push_back("Пришлите этот отчёт разработчику. Сырого текста диктовки здесь нет.");
  std::string out;
  // The newline goes before every line except the first, so the report has no trailing newline: a,
  // b, c become "a\nb\nc".
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// True is returned only after set_text() has come back without throwing. A null clipboard is
// turned into an exception so that it takes the same logged path as a loader that throws.
bool copy_to_clipboard(const std::string& text, const ClipboardLoader& clipboard) {
  try {
    std::shared_ptr<platform::Clipboard> board = _or_system(clipboard)();
    if (!board) throw platform::FacilityUnavailable("буфер обмена не загрузился");
    board->set_text(text, false);
    return true;
  } catch (const std::exception& e) {
    _log().debug("diagnostics: буфер недоступен: %s", e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no what(), so its type name is logged
    // instead.
    _log().debug("diagnostics: буфер недоступен: %s", _type_name());
  }
  return false;
}

Json save_report(const std::string& text, const std::vector<std::filesystem::path>& dirs,
                 const ClipboardLoader& clipboard) {
  // The outcome is kept apart from the file's, so a report that reached the clipboard is still
  // returned as copied when no folder could be written.
  const bool copied = copy_to_clipboard(text, clipboard);
  std::string body;
  for (char c : text) {
    // The file is opened in binary mode, where the stream converts nothing, so Windows line ends
    // are made here: "a\nb" is written as "a\r\nb".
    if (c == '\n' && is_windows()) body += '\r';
    body += c;
  }
  // The order of dirs is the order of preference. The first folder that works ends the function; a
  // failure is logged and the next folder is tried.
  for (const std::filesystem::path& dir : dirs) {
    try {
      std::filesystem::create_directories(dir);
      const std::filesystem::path file = dir / path_from_utf8(REPORT_FILENAME);
      // The file name is fixed and the open truncates, so a new report replaces the previous one
      // in the same folder.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      if (!f) throw std::runtime_error("не открыть " + path_utf8(file));
      f << body;
      // Buffered text may reach the disk only now. Closing before the check lets a late write
      // error, such as a full disk, be seen and move on to the next folder; the destructor would
      // hide it.
      f.close();
      if (!f) throw std::runtime_error("не записать " + path_utf8(file));
      return Json{{"copied", copied}, {"path", path_utf8(file)}, {"dir", path_utf8(dir)}};
    } catch (const std::exception& e) {
      _log().warning("diagnostics: не удалось сохранить в %s: %s", dir, e.what());
    }
  }
  // Reached when dirs is empty or every folder failed; the empty path tells the caller that there
  // is no file.
  return Json{{"copied", copied}, {"path", ""}, {"dir", ""}};
}

}  // namespace core::diagnostics
