/*
 * Turns the configuration into an editable form, runs it in a toolkit window and writes the result
 * back. SettingsForm holds the state and actions without touching the toolkit; run_settings()
 * connects it to a view, copying the view's input into the form before an action and the status
 * and history out after it. The rows of fields(), the form's values and the view's fields are
 * matched by index, so their order must agree. Saving goes through form_to_updates(), which
 * restores integers from text.
 */
#include "ui/settings_window.hpp"

#include <charconv>
#include <iostream>
#include <stdexcept>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/config_writer.hpp"
#include "core/foundation/paths.hpp"

namespace ui {

namespace {

core::log::Logger& logger() { return core::log::get("orvel.settings"); }

constexpr int kRecentEntries = 20;

// Accepts one optional sign followed by decimal digits only; empty text, a lone sign, inner spaces
// or a second sign, as in "+-5", give nullopt. Nothing is trimmed here, so the caller strips
// first.
std::optional<long long> parse_int(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports a number too large for 64 bits through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr unsigned long long kMax = 9223372036854775807ULL;
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negation is done in unsigned arithmetic, where it can't overflow: for "-5", 0 - 5 wraps to
  // 2^64 - 5, which converts to -5. The lowest long long works the same way.
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

// A pair that isn't in the table counts as plain text, so form_to_updates() doesn't try to read it
// as a number.
FieldKind kind_of(std::string_view section, std::string_view key) {
  for (const FieldRow& row : fields()) {
    if (row.section == section && row.key == key) return row.kind;
  }
  return FieldKind::entry;
}

// Strings are returned as they are, because dump() would put quotes around them; a number such as
// 85 becomes "85".
std::string text_of(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// A field of a history entry as text; missing or null is `absent`.
std::string field_text(const core::Json& entry, const char* name, std::string_view absent) {
  const auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string(absent);
  return text_of(*it);
}

// A history status as the user reads it; a value this window does not know is shown as stored.
std::string status_text(const std::string& status) {
  if (status == "inserted") return "вставлено";
  if (status == "failed") return "не вставлено";
  if (status == "cancelled") return "отменено";
  return status;
}

}  // namespace

// The row order is the form's order, and values and layout() are indexed by it. Each section and
// key here also needs a branch in current_value(), or building a SettingsForm throws. The choices
// are only suggestions for the view; nothing in this code checks a value against them.
const std::vector<FieldRow>& fields() {
  static const std::vector<FieldRow> rows{
      {"audio", "device", "Микрофон (пусто = по умолчанию)", FieldKind::combo, {}},
      {"asr", "model", "Модель Whisper", FieldKind::combo, {"large-v3-turbo", "large-v3", "medium", "small"}},
      {"asr", "device", "Устройство ASR", FieldKind::combo, {"cuda", "cpu"}},
      {"cleanup", "enabled", "LLM-чистка включена", FieldKind::check, {}},
      {"cleanup", "mode", "Режим чистки", FieldKind::combo,
       {core::CleanupCfg::kModes.begin(), core::CleanupCfg::kModes.end()}},
      {"llm", "model", "Модель LLM (Ollama)", FieldKind::entry, {}},
      {"insert", "method", "Способ вставки", FieldKind::combo, {"clipboard", "type"}},
      {"hotkeys", "push_to_talk", "Клавиша диктовки (hold)", FieldKind::entry, {}},
      {"hotkeys", "handsfree", "Hands-free по двойному нажатию", FieldKind::check, {}},
      {"hotkeys", "paste_last", "Хоткей «вставить последнюю»", FieldKind::entry, {}},
      {"glossary", "enabled", "Словарь терминов включён", FieldKind::check, {}},
      {"glossary", "fuzzy_threshold", "Порог словаря (0–100)", FieldKind::integer, {}},
      {"overlay", "enabled", "Оверлей статуса", FieldKind::check, {}},
      {"command", "enabled", "Command Mode (голосовые команды)", FieldKind::check, {}},
      {"cloud", "strict_local", "Strict local: запретить облако", FieldKind::check, {}},
  };
  return rows;
}

// The JSON type follows the configuration member's type, and the constructor of SettingsForm uses
// it to bind a checkbox or text.
core::Json current_value(const core::Config& cfg, std::string_view section, std::string_view key) {
  const auto is = [&](std::string_view s, std::string_view k) { return section == s && key == k; };
  if (is("audio", "device")) return cfg.audio.device;
  if (is("asr", "model")) return cfg.asr.model;
  if (is("asr", "device")) return cfg.asr.device;
  if (is("cleanup", "enabled")) return cfg.cleanup.enabled;
  if (is("cleanup", "mode")) return cfg.cleanup.mode;
  if (is("llm", "model")) return cfg.llm.model;
  if (is("insert", "method")) return cfg.insert.method;
  if (is("hotkeys", "push_to_talk")) return cfg.hotkeys.push_to_talk;
  if (is("hotkeys", "handsfree")) return cfg.hotkeys.handsfree;
  if (is("hotkeys", "paste_last")) return cfg.hotkeys.paste_last;
  if (is("glossary", "enabled")) return cfg.glossary.enabled;
  if (is("glossary", "fuzzy_threshold")) return cfg.glossary.fuzzy_threshold;
  if (is("overlay", "enabled")) return cfg.overlay.enabled;
  if (is("command", "enabled")) return cfg.command.enabled;
  if (is("cloud", "strict_local")) return cfg.cloud.strict_local;
  throw std::out_of_range("settings: нет поля [" + std::string(section) + "]." + std::string(key));
}

// Builds a nested object by section and key. The text " 85 " for glossary.fuzzy_threshold is
// stripped, parsed and stored as updates["glossary"]["fuzzy_threshold"] = 85, while booleans pass
// through unchanged. If a pair occurs twice, the later value wins.
core::Json form_to_updates(const FormValues& values) {
  core::Json updates = core::Json::object();
  for (const auto& [field, value] : values) {
    const auto& [section, key] = field;
    core::Json converted = value;
    if (value.is_string()) {
      const std::string text = core::text::strip(value.get<std::string>());
      converted = text;
      if (kind_of(section, key) == FieldKind::integer) {
        const std::optional<long long> number = parse_int(text);
        if (!number) {
          logger().warning("settings: [%s].%s=%r не число — пропускаю", section, key, text);
          // Only this key is left out of the updates; the remaining fields are still converted.
          continue;
        }
        converted = *number;
      }
    }
    updates[section][key] = std::move(converted);
  }
  return updates;
}

SettingsForm::SettingsForm(const core::Config& cfg, SettingsServices services) : services_(std::move(services)) {
  for (const FieldRow& row : fields()) {
    const core::Json value = current_value(cfg, row.section, row.key);
    // A check row must bind to a boolean and the other rows to text, because layout() and the
    // handler in run_settings() choose between checkbox and text by the stored type, not by the
    // row's kind.
    core::Json bound = row.kind == FieldKind::check ? core::Json(value.is_boolean() ? value.get<bool>() : !value.empty())
                                                    : core::Json(text_of(value));
    values.emplace_back(FieldKey{std::string(row.section), std::string(row.key)}, std::move(bound));
  }
  // The device lister may be unset, which leaves the list empty; autostart_enabled is called
  // without such a test and must be set.
  devices_ = services_.input_devices ? services_.input_devices() : std::vector<std::string>{};
  autostart = services_.autostart_enabled();
}

SettingsLayout SettingsForm::layout() const {
  SettingsLayout l;
  l.title = kSettingsTitle;
  l.min_size = {560, 480};
  l.form_tab = "Настройки";
  l.history_tab = "История";
  for (std::size_t i = 0; i < fields().size(); ++i) {
    const FieldRow& row = fields()[i];
    FormField f;
    f.label = row.label;
    f.kind = row.kind;
    if (row.section == "audio" && row.key == "device") {
      f.choices = devices_;
      f.choices.emplace_back();  // the system's default, last
    } else {
      f.choices.assign(row.choices.begin(), row.choices.end());
    }
    // Relies on the constructor having added one value per row in the same order.
    const core::Json& value = values[i].second;
    if (value.is_boolean()) {
      f.checked = value.get<bool>();
    } else {
      f.text = text_of(value);
    }
    l.fields.push_back(std::move(f));
  }
  l.autostart_label = "Автозапуск с Windows";
  l.autostart = autostart;
  l.report_button = "Диагностический отчёт";
  l.save_button = "Сохранить";
  l.search_button = "Найти";
  l.status_colour = "#3ba55d";
  return l;
}

// The file is written first, and autostart is touched only once that has succeeded. The two caught
// error types become the status text; other exceptions pass to the handler in run_settings().
void SettingsForm::on_save() {
  const core::Json updates = form_to_updates(values);
  std::filesystem::path saved;
  try {
    saved = core::save_local(updates, services_.save_dir);
  } catch (const core::ConfigWriteError& e) {
    status = std::string("Ошибка сохранения: ") + e.what();
    return;
  } catch (const std::filesystem::filesystem_error& e) {
    status = std::string("Ошибка сохранения: ") + e.what();
    return;
  }
  std::string message = "Сохранено: " + core::path_utf8(saved.filename()) + ". Перезапустите Quillory.";
  // Compared with the system's current state, so saving without changing the checkbox doesn't call
  // set_autostart.
  if (services_.autostart_enabled() != autostart) {
    // A returned string is the reason for refusal and is added to the message; nullopt means the
    // change was made. Either way the settings themselves stay saved.
    const std::optional<std::string> refused = services_.set_autostart(autostart);
    message += refused ? " Автозапуск: " + *refused : std::string(" Автозапуск обновлён.");
  }
  status = std::move(message);
}

// Copies the report before writing it, so a failed write still leaves the text on the clipboard,
// and the status says which of the two worked.
void SettingsForm::on_diagnostics() {
  std::string text = services_.build_report();
  const bool copied = services_.copy_to_clipboard(text);
  // Only the file gets Windows line ends; the clipboard has already received the text with plain
  // "\n".
  if (core::is_windows()) text = core::text::replace_all(text, "\n", "\r\n");
  std::filesystem::path file;
  try {
    // Inside the try, so a filesystem error while finding the directory is reported like a failed
    // write.
    file = services_.data_dir() / kReportFileName;
    core::write_file(file, text);
  } catch (const std::filesystem::filesystem_error& e) {
    status = std::string("Отчёт ") + (copied ? "скопирован" : "готов") + " (файл не записан: " + e.what() + ")";
    return;
  } catch (const core::FsError& e) {
    status = std::string("Отчёт ") + (copied ? "скопирован" : "готов") + " (файл не записан: " + e.what() + ")";
    return;
  }
  status = std::string("Отчёт ") + (copied ? "скопирован в буфер, " : "") + "сохранён: " + core::path_utf8(file);
}

// Rebuilds the whole history text. An inserted entry without a window title gives "[ts] вставлено
// · —", then its text and a blank line; a missing time or status shows as "?".
void SettingsForm::render(const std::vector<core::Json>& entries) {
  std::string out;
  if (entries.empty()) out = "Ничего не найдено.";
  for (const core::Json& e : entries) {
    std::string title = field_text(e, "target_window_title", "");
    out += "[" + field_text(e, "ts", "?") + "] " + status_text(field_text(e, "status", "?")) + " · " + (title.empty() ? "—" : title) + "\n";
    std::string text = field_text(e, "cleaned_text", "");
    // Falls back to the raw text when the cleaned one is missing, null or empty.
    if (text.empty()) text = field_text(e, "raw_text", "");
    out += text + "\n\n";
  }
  history = std::move(out);
}

void SettingsForm::show_recent() { render(services_.history_tail(kRecentEntries)); }

// A query of nothing but spaces counts as empty and brings back the recent entries.
void SettingsForm::on_search() {
  const std::string query = core::text::strip(search);
  if (query.empty()) {
    show_recent();
    return;
  }
  render(services_.history_search(query));
}

// If the toolkit can't load, prints one line to `out` and returns before a form is built or a
// service is called. Otherwise it blocks in tk->run() until the toolkit's loop ends.
void run_settings(const core::Config& cfg, SettingsServices services, std::ostream& out, const ToolkitLoader& toolkit) {
  std::unique_ptr<Toolkit> tk;
  try {
    tk = toolkit.load();
  } catch (const std::exception& e) {
    out << toolkit.name << " недоступен (" << e.what() << ") — правьте config.local.toml вручную.\n";
    return;
  }
  SettingsForm form(cfg, std::move(services));
  std::unique_ptr<SettingsView> view = tk->create_settings(form.layout());
  form.show_recent();
  view->set_history(form.history);

  SettingsView& v = *view;
  // Makes a callback for one form action. It captures the form and the view by reference, so both
  // must live as long as the toolkit can call it.
  const auto handler = [&form, &v](void (SettingsForm::*run)()) {
    return [&form, &v, run] {
      const std::vector<FieldState> now = v.fields();
      // Stops at the shorter list, so a view that reports fewer fields leaves the remaining values
      // as they were.
      for (std::size_t i = 0; i < now.size() && i < form.values.size(); ++i) {
        core::Json& value = form.values[i].second;
        // The type already stored decides which half of the field's state is read, and so stays
        // the same over repeated actions.
        value = value.is_boolean() ? core::Json(now[i].checked) : core::Json(now[i].text);
      }
      form.autostart = v.autostart();
      form.search = v.search_text();
      try {
        (form.*run)();
      } catch (const std::exception& e) {
        // Not the user's input: the window stays usable, the status keeps its text.
        std::cerr << "settings: " << e.what() << std::endl;
        // Skips the view's update, though the input copied into the form above is kept.
        return;
      }
      v.set_status(form.status);
      v.set_history(form.history);
    };
  };
  v.set_handlers({handler(&SettingsForm::on_save), handler(&SettingsForm::on_diagnostics), handler(&SettingsForm::on_search)});
  tk->run();
  // Destroys the view, and with it the window side of the handlers, before the form and the
  // toolkit go.
  view.reset();
}

}  // namespace ui
