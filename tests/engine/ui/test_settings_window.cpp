// The legacy settings window's logic over plain form state (the conversion of the form, save,
// the report, the history tab), and the window itself on the fake toolkit.
#include "ui/settings_window.hpp"

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "ui/fake/fake_toolkit.hpp"

namespace {

namespace qlog = core::log;
using core::Json;

// Services over a temporary folder, a switchable autostart and an in-memory history.
struct Rig {
  // Declared ahead of `data`, whose initialiser uses it: members are built in declaration order,
  // so moving this below `data` would build the path from an unconstructed folder.
  core::TempDir dir;
  bool autostart_on = false;
  // While set, set_autostart hands this text back and leaves `autostart_on` as it was; while
  // empty, the switch succeeds.
  std::optional<std::string> autostart_refusal;
  std::vector<bool> autostart_calls;
  // When false, the copy service returns false and records nothing, so `clipboard` holds
  // successful copies alone.
  bool clipboard_works = false;
  std::vector<std::string> clipboard;
  std::filesystem::path data = dir / "data";
  std::vector<Json> entries;
  std::vector<std::string> devices;
  std::vector<std::string> searches;

  Rig() { std::filesystem::create_directories(data); }

  // The lambdas hold `this`, so the Rig must outlive every form built from the result. In return,
  // a test can change `entries`, `devices` or the switches afterwards and the services see it;
  // `save_dir` is copied here and does not follow.
  ui::SettingsServices services() {
    ui::SettingsServices s;
    s.save_dir = data;
    s.autostart_enabled = [this] { return autostart_on; };
    s.set_autostart = [this](bool on) -> std::optional<std::string> {
      // Recorded before the refusal is looked at, so a refused request still counts as a call.
      autostart_calls.push_back(on);
      if (!autostart_refusal) autostart_on = on;
      return autostart_refusal;
    };
    s.build_report = [] { return std::string("Отчёт\nстрока 2\n"); };
    s.copy_to_clipboard = [this](const std::string& text) {
      if (clipboard_works) clipboard.push_back(text);
      return clipboard_works;
    };
    s.data_dir = [this] { return data; };
    s.input_devices = [this] { return devices; };
    s.history_tail = [this](long long n) {
      // The size check keeps `end() - n` from reaching before the start. With 25 entries and n =
      // 20 the copy starts at index 5; with 3 entries it takes all of them. Order stays oldest
      // first.
      const auto from = entries.size() > static_cast<std::size_t>(n) ? entries.end() - n : entries.begin();
      return std::vector<Json>(from, entries.end());
    };
    s.history_search = [this](const std::string& q) {
      searches.push_back(q);
      std::vector<Json> found;
      // Walks backwards so matches come out newest first, the opposite of history_tail. An entry
      // with no raw_text is searched as an empty string.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->value("raw_text", "").find(q) != std::string::npos) found.push_back(*it);
      }
      return found;
    };
    return s;
  }
  std::filesystem::path local() const { return data / "config.local.toml"; }
};

// The cleaned text is the raw text plus a full stop, so an expected history line shows which of
// the two was displayed.
Json entry(const std::string& ts, const std::string& raw) {
  return Json{{"ts", ts}, {"status", "ok"}, {"target_window_title", "Блокнот"}, {"raw_text", raw}, {"cleaned_text", raw + "."}};
}

TEST(SettingsForm, TheFifteenRows) {
  const auto& rows = ui::fields();
  // Fatal on purpose: the checks below index up to 14. The row order is relied on as well, since
  // later tests reach rows by number, such as 7 for push_to_talk and 11 for fuzzy_threshold.
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0].label, "Микрофон (пусто = по умолчанию)");
  EXPECT_EQ(rows[9].label, "Хоткей «вставить последнюю»");
  EXPECT_EQ(rows[11].label, "Порог словаря (0–100)");
  EXPECT_EQ(rows[11].kind, ui::FieldKind::integer);
  EXPECT_EQ(rows[14].key, "strict_local");
  // Every row names a field of the configuration.
  const core::Config cfg = core::Config::defaults();
  for (const auto& row : rows) EXPECT_NO_THROW(ui::current_value(cfg, row.section, row.key)) << row.key;
  // The value keeps its type, the number 88 and not the text "88"; turning it into text happens in
  // the layout.
  EXPECT_EQ(ui::current_value(cfg, "glossary", "fuzzy_threshold"), Json(88));
  EXPECT_THROW(ui::current_value(cfg, "glossary", "nope"), std::out_of_range);
}

// Each case feeds one form value through form_to_updates and expects either a typed value or a
// dropped key with one warning. Text is stripped first, so " 95 " becomes the number 95, while
// "9.5", blanks and a number too large to hold are all refused alike.
TEST(SettingsForm, FormToUpdates) {
  struct Case {
    const char* section;
    const char* key;
    Json given;
    std::optional<Json> written;  // nothing: left out with the warning
  };
  const Case cases[] = {
      {"glossary", "fuzzy_threshold", " 95 ", Json(95)},
      {"glossary", "fuzzy_threshold", "150", Json(150)},  // no range check
      {"glossary", "fuzzy_threshold", "-3", Json(-3)},
      {"glossary", "fuzzy_threshold", "+7", Json(7)},
      {"glossary", "fuzzy_threshold", "abc", std::nullopt},
      {"glossary", "fuzzy_threshold", "  ", std::nullopt},
      {"glossary", "fuzzy_threshold", "9.5", std::nullopt},
      {"glossary", "fuzzy_threshold", "99999999999999999999", std::nullopt},
      {"hotkeys", "push_to_talk", "  ctrl+f9 ", Json("ctrl+f9")},
      {"asr", "model", "large-v2", Json("large-v2")},  // not among the choices: kept
      {"overlay", "enabled", false, Json(false)},
      {"elsewhere", "thing", " 12 ", Json("12")},  // not in the table: an entry
  };
  for (const Case& c : cases) {
    qlog::ScopedCapture cap("orvel.settings", qlog::DEBUG);
    const Json updates = ui::form_to_updates({{{c.section, c.key}, c.given}});
    // Asks whether a value is expected, not whether it is true: the overlay case expects
    // Json(false) and still belongs in this branch.
    if (c.written) {
      EXPECT_EQ(updates[c.section][c.key], *c.written) << c.given.dump();
      EXPECT_TRUE(cap->messages().empty());
    } else {
      // The section itself must be absent, not present and empty, when its one key was dropped.
      EXPECT_FALSE(updates.contains(c.section)) << c.given.dump();
      ASSERT_EQ(cap->messages().size(), 1u);
      // The warning quotes the stripped text, so the case of two spaces reads ''. The field name
      // can be fixed here because the refused cases all use fuzzy_threshold.
      EXPECT_EQ(cap->messages()[0], "settings: [glossary].fuzzy_threshold='" + core::text::strip(c.given.get<std::string>()) +
                                        "' не число — пропускаю");
    }
  }
}

TEST(SettingsForm, AFirstSaveWritesTheFifteenKeysAndKeepsTheFilesOthers) {
  Rig rig;
  // Neither key is a row of the form, so both can survive the save only by being merged from the
  // existing file.
  core::write_file(rig.local(), "[asr]\nbeam_size = 3\n\n[studio]\nlanguage = \"en\"\n");
  ui::SettingsForm form(core::Config::defaults(), rig.services());
  // Row 7 is push_to_talk; the spaces around the value must be gone in the file.
  form.values[7].second = " ctrl+f9 ";
  form.on_save();
  EXPECT_EQ(form.status, "Сохранено: config.local.toml. Перезапустите Quillory.");
  EXPECT_TRUE(rig.autostart_calls.empty());  // the box matches the system: no call
  const std::string written = core::read_file(rig.local());
  // Looks for the lines anywhere in the file, without checking which section they stand under.
  for (const char* line : {"beam_size = 3", "language = \"en\"", "fuzzy_threshold = 88", "push_to_talk = \"ctrl+f9\"",
                           "strict_local = false", "device = \"\"", "model = \"large-v3-turbo\"", "handsfree = true"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
  }
  const Json updates = ui::form_to_updates(form.values);
  std::size_t keys = 0;
  // Adds up the keys of each section. Reaching 15 shows that no row was dropped and that no two
  // rows share a section and key.
  for (const auto& [section, body] : updates.items()) keys += body.size();
  EXPECT_EQ(keys, 15u);
}

TEST(SettingsForm, ABadThresholdIsLeftOutAndTheRestSaved) {
  Rig rig;
  // 70 differs from the default of 88, so finding 70 afterwards proves the bad row was left out
  // rather than replaced by the default.
  core::write_file(rig.local(), "[glossary]\nfuzzy_threshold = 70\n");
  ui::SettingsForm form(core::Config::defaults(), rig.services());
  form.values[11].second = "abc";
  form.values[10].second = false;
  form.on_save();
  EXPECT_EQ(form.status, "Сохранено: config.local.toml. Перезапустите Quillory.");
  const std::string written = core::read_file(rig.local());
  EXPECT_NE(written.find("fuzzy_threshold = 70"), std::string::npos);
  EXPECT_NE(written.find("enabled = false"), std::string::npos);
}

TEST(SettingsForm, ABrokenLocalFileIsReportedAndStaysByteForByte) {
  Rig rig;
  // The section header has no closing bracket, so the file cannot be parsed as TOML.
  const std::string broken = "[asr\nmodel = 'x'\n";
  core::write_file(rig.local(), broken);
  rig.autostart_on = false;
  ui::SettingsForm form(core::Config::defaults(), rig.services());
  // Ticked while the system is off, so a successful save would call set_autostart. The empty call
  // list below shows that a failed save stops before that step.
  form.autostart = true;
  form.on_save();
  // `rfind(text, 0) == 0` is a prefix test; the rest of the message is left open.
  EXPECT_EQ(form.status.rfind("Ошибка сохранения: Не удалось прочитать ", 0), 0u) << form.status;
  EXPECT_EQ(core::read_file(rig.local()), broken);
  EXPECT_TRUE(rig.autostart_calls.empty());  // start with Windows untouched
}

TEST(SettingsForm, AutostartOnSave) {
  struct Case {
    bool system_on;
    bool ticked;
    std::optional<std::string> refusal;
    const char* tail;
  };
  const Case cases[] = {
      {false, true, std::nullopt, " Автозапуск обновлён."},
      {true, false, std::nullopt, " Автозапуск обновлён."},
      {false, true, "Автозапуск доступен только на Windows", " Автозапуск: Автозапуск доступен только на Windows"},
      {true, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.autostart_on = c.system_on;
    rig.autostart_refusal = c.refusal;
    ui::SettingsForm form(core::Config::defaults(), rig.services());
    EXPECT_EQ(form.autostart, c.system_on);  // the box starts as the system is
    form.autostart = c.ticked;
    form.on_save();
    EXPECT_EQ(form.status, std::string("Сохранено: config.local.toml. Перезапустите Quillory.") + c.tail);
    // One call when the box differs from the system, none when they agree. The refused case has
    // system off and box ticked, so it expects one call too.
    EXPECT_EQ(rig.autostart_calls.size(), c.system_on == c.ticked ? 0u : 1u);
  }
}

TEST(SettingsForm, TheReportGoesToTheClipboardAndDiagnosticsTxt) {
  for (const bool clipboard : {false, true}) {
    Rig rig;
    rig.clipboard_works = clipboard;
    ui::SettingsForm form(core::Config::defaults(), rig.services());
    form.on_diagnostics();
    const std::filesystem::path file = rig.data / "diagnostics.txt";
    // The clipboard part appears only if the copy worked, but the file is written in both cases.
    EXPECT_EQ(form.status, std::string("Отчёт ") + (clipboard ? "скопирован в буфер, " : "") + "сохранён: " + core::path_utf8(file));
    EXPECT_EQ(core::read_file(file), "Отчёт\nстрока 2\n");
    EXPECT_EQ(rig.clipboard.size(), clipboard ? 1u : 0u);
  }
}

TEST(SettingsForm, AnUnwritableReportFolderIsTheStatusAndTheCopyStands) {
  for (const bool clipboard : {true, false}) {
    Rig rig;
    rig.clipboard_works = clipboard;
    ui::SettingsServices services = rig.services();
    // A file where the folder should be: no one, root included, can write below it.
    core::write_file(rig.data / "not-a-folder", "");
    // Replaces the folder service for the report alone; `save_dir` still points at the usable
    // folder.
    services.data_dir = [&rig] { return rig.data / "not-a-folder"; };
    ui::SettingsForm form(core::Config::defaults(), services);
    form.on_diagnostics();
    // Only the start and the closing bracket are compared, because the reason between them comes
    // from the failed write and its wording varies by system.
    const std::string head = std::string("Отчёт ") + (clipboard ? "скопирован" : "готов") + " (файл не записан: ";
    EXPECT_EQ(form.status.rfind(head, 0), 0u) << form.status;
    EXPECT_EQ(form.status.back(), ')');
    EXPECT_EQ(rig.clipboard.size(), clipboard ? 1u : 0u);
  }
}

TEST(SettingsForm, AReportFolderThatCannotBeMadeIsTheStatus) {
  Rig rig;
  rig.clipboard_works = true;
  ui::SettingsServices services = rig.services();
  // Here asking for the folder throws, before there is a path to write to. The handler must turn
  // that into the status and still report the copy as done.
  services.data_dir = []() -> std::filesystem::path {
    throw std::filesystem::filesystem_error("нет папки", std::make_error_code(std::errc::permission_denied));
  };
  ui::SettingsForm form(core::Config::defaults(), services);
  form.on_diagnostics();
  EXPECT_EQ(form.status.rfind("Отчёт скопирован (файл не записан: ", 0), 0u) << form.status;
  EXPECT_NE(form.status.find("нет папки"), std::string::npos);
}

TEST(SettingsForm, Render) {
  Rig rig;
  ui::SettingsForm form(core::Config::defaults(), rig.services());
  form.render({});
  EXPECT_EQ(form.history, "Ничего не найдено.");
  // The entries cover the fallbacks: empty cleaned text gives way to the raw text, a missing time
  // or status becomes "?", and an empty or missing title becomes a dash. The statuses inserted,
  // failed and cancelled are translated, while ok and error pass through unchanged.
  form.render({
      Json{{"ts", "2026-12-26T10:00:00"}, {"status", "ok"}, {"target_window_title", ""}, {"raw_text", "сырой"}, {"cleaned_text", ""}},
      Json{{"ts", "t2"}, {"status", "error"}, {"raw_text", ""}, {"cleaned_text", nullptr}},
      Json{{"raw_text", "r"}, {"cleaned_text", "Чистый текст, целиком и без сокращений."}, {"target_window_title", "Word"}},
      Json{{"ts", "t3"}, {"status", "inserted"}, {"raw_text", "a"}},
      Json{{"ts", "t4"}, {"status", "failed"}, {"raw_text", "b"}},
      Json{{"ts", "t5"}, {"status", "cancelled"}, {"raw_text", "c"}},
  });
  // Each entry is a header line, the text and a blank line. For t2 the text is empty, which leaves
  // three newlines in a row after the header.
  EXPECT_EQ(form.history,
            "[2026-12-26T10:00:00] ok · —\nсырой\n\n"
            "[t2] error · —\n\n\n"
            "[?] ? · Word\nЧистый текст, целиком и без сокращений.\n\n"
            "[t3] вставлено · —\na\n\n"
            "[t4] не вставлено · —\nb\n\n"
            "[t5] отменено · —\nc\n\n");
}

TEST(SettingsForm, SearchAndTheRecentList) {
  Rig rig;
  // Entries run from t0 to t24, so the last 20 begin at t5.
  for (int i = 0; i < 25; ++i) rig.entries.push_back(entry("t" + std::to_string(i), "запись " + std::to_string(i)));
  ui::SettingsForm form(core::Config::defaults(), rig.services());
  form.show_recent();
  EXPECT_EQ(form.history.rfind("[t5] ", 0), 0u);  // the last 20, the newest at the bottom
  EXPECT_NE(form.history.find("[t24] ok · Блокнот\nзапись 24.\n\n"), std::string::npos);
  form.search = "  запись 1  ";
  form.on_search();
  EXPECT_EQ(rig.searches, std::vector<std::string>{"запись 1"});
  // "запись 1" is a substring match, found in entry 1 and in 10 to 19, so the newest hit is t19.
  EXPECT_EQ(form.history.rfind("[t19] ", 0), 0u);  // newest first
  // A query that is blank once stripped brings back the recent list, which again starts at t5.
  form.search = "   ";
  form.on_search();
  EXPECT_EQ(form.history.rfind("[t5] ", 0), 0u);
  form.search = "нет такого";
  form.on_search();
  EXPECT_EQ(form.history, "Ничего не найдено.");
}

TEST(SettingsForm, TheMicrophoneChoicesEndWithTheEmptyOne) {
  Rig rig;
  // The repeated name is deliberate: two devices may share one, and the choices must keep both.
  rig.devices = {"Микрофон (USB)", "Микрофон (USB)", "Line In"};
  auto cfg = core::Config::defaults();
  cfg.audio.device = "3";
  const ui::SettingsLayout with = ui::SettingsForm(cfg, rig.services()).layout();
  EXPECT_EQ(with.fields[0].choices, (std::vector<std::string>{"Микрофон (USB)", "Микрофон (USB)", "Line In", ""}));
  EXPECT_EQ(with.fields[0].text, "3");  // a stored index is shown unchanged
  // The first layout is already a separate copy; the form built next asks for the devices again
  // and finds none, leaving just the empty choice.
  rig.devices.clear();
  const ui::SettingsLayout without = ui::SettingsForm(cfg, rig.services()).layout();
  EXPECT_EQ(without.fields[0].choices, std::vector<std::string>{""});
  EXPECT_EQ(without.fields[1].choices, (std::vector<std::string>{"large-v3-turbo", "large-v3", "medium", "small"}));
  EXPECT_EQ(without.fields[11].text, "88");
  EXPECT_TRUE(without.fields[3].checked);
  EXPECT_FALSE(without.fields[14].checked);
}

TEST(SettingsWindow, OnTheFakeToolkit) {
  Rig rig;
  rig.entries = {entry("t1", "один")};
  // Makes the save below succeed while the autostart change is refused, so the status has to carry
  // both parts.
  rig.autostart_refusal = "Автозапуск доступен только на Windows";
  ui::fake::FakeDesktop desk;
  std::ostringstream out;
  // The window's loop occupies this second thread until close_window. `running` is declared after
  // the objects the thread uses, so its destructor, which waits for the thread, runs while they
  // still exist.
  auto running = std::async(std::launch::async, [&] { ui::run_settings(core::Config::defaults(), rig.services(), out, desk.loader()); });
  // An empty job put through the loop before the first look at the window, which the other thread
  // is building.
  desk.on_loop([] {});
  ASSERT_TRUE(desk.has_settings());
  const ui::SettingsLayout layout = desk.settings_layout();
  EXPECT_EQ(layout.title, "Quillory — настройки");
  EXPECT_EQ(layout.form_tab, "Настройки");
  EXPECT_EQ(layout.history_tab, "История");
  EXPECT_EQ(layout.fields.size(), 15u);
  EXPECT_EQ(layout.autostart_label, "Автозапуск с Windows");
  EXPECT_EQ(layout.min_size, (ui::Size{560, 480}));
  EXPECT_EQ(desk.history(), "[t1] ok · Блокнот\nодин.\n\n");

  desk.type(11, " 95 ");
  desk.tick(12, false);
  // The system is off, so this tick is a change and makes the save call set_autostart.
  desk.tick_autostart(true);
  desk.press(ui::fake::FakeDesktop::Button::save);
  EXPECT_EQ(desk.status(), "Сохранено: config.local.toml. Перезапустите Quillory. Автозапуск: Автозапуск доступен только на Windows");
  const std::string written = core::read_file(rig.local());
  EXPECT_NE(written.find("fuzzy_threshold = 95"), std::string::npos);

  desk.type_search("нет");
  desk.press(ui::fake::FakeDesktop::Button::enter_in_search);
  EXPECT_EQ(desk.history(), "Ничего не найдено.");
  desk.press(ui::fake::FakeDesktop::Button::report);
  // No mention of a copy, since `clipboard_works` is false by default in the Rig.
  EXPECT_EQ(desk.status(), "Отчёт сохранён: " + core::path_utf8(rig.data / "diagnostics.txt"));

  desk.close_window();
  // Closing the window must end run_settings; the limit turns a late return into a failed check.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(out.str(), "");
}

TEST(SettingsWindow, AFailingHandlerLeavesTheStatusAndTheWindow) {
  Rig rig;
  ui::SettingsServices services = rig.services();
  // Thrown from inside the report button's handler, on the loop's thread.
  services.build_report = []() -> std::string { throw std::runtime_error("сбой"); };
  ui::fake::FakeDesktop desk;
  std::ostringstream out;
  auto running = std::async(std::launch::async, [&] { ui::run_settings(core::Config::defaults(), services, out, desk.loader()); });
  desk.on_loop([] {});
  // Saving first gives the status a known text, so the check after the failed report can tell
  // "left alone" from "cleared".
  desk.press(ui::fake::FakeDesktop::Button::save);
  const std::string saved = desk.status();
  desk.press(ui::fake::FakeDesktop::Button::report);
  EXPECT_EQ(desk.status(), saved);
  // Shows that the window still answers after the exception. The search box is blank, so this
  // takes the recent-list path, and the empty history gives the "nothing found" text.
  desk.press(ui::fake::FakeDesktop::Button::search);
  EXPECT_EQ(desk.history(), "Ничего не найдено.");
  desk.close_window();
  // Waits for the thread and rethrows anything that escaped run_settings, which would fail the
  // test.
  running.get();
}

TEST(SettingsWindow, WithoutAToolkitOneLine) {
  Rig rig;
  ui::fake::FakeDesktop desk;
  desk.fail_load("нет дисплея");
  std::ostringstream out;
  // Called directly on the test's thread: when loading fails it returns without entering a loop,
  // so there is no window to close. The name given to the loader, "GTK", opens the printed line.
  ui::run_settings(core::Config::defaults(), rig.services(), out, desk.loader("GTK"));
  EXPECT_EQ(out.str(), "GTK недоступен (нет дисплея) — правьте config.local.toml вручную.\n");
  EXPECT_FALSE(desk.has_settings());
}

}  // namespace
