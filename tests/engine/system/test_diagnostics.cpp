// The diagnostic report: its layout line by line, the optional lines and sections, the
// configuration digest, the component probes (each failing on its own) and the save to the
// first folder that can be written.
#include "core/system/diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "support/scripted_audio.hpp"

namespace {

namespace diag = core::diagnostics;
using core::Json;
namespace fs = std::filesystem;

// Splits at line feeds and keeps empty lines, so "a\n\nb" gives "a", "", "b". Empty text gives one
// empty line, and a line feed at the very end gives an empty last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // With no further line feed the count is npos, which takes the rest of the text.
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Compares whole lines, blanks included: "ОС: Windows" and "ОС: Windows " are different lines
// here. A plain search in the text would accept the first inside the second.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

/// A clipboard that keeps what it was given.
class KeptClipboard : public platform::Clipboard {
 public:
  std::string get_text() override { return text; }
  // The flag is ignored; only the text matters to these tests.
  void set_text(std::string_view t, bool) override { text = std::string(t); }
  std::string text;
};

// A complete, healthy set of inputs for the report, from which each test changes only what it is
// about. Two of the probes capture this, so a World must stay where it was built: a copy would go
// on reading the env and autostart of the first one. For the same reason a change to either member
// after construction is seen by the next report.
struct World {
  World() {
    audio = std::make_shared<testsupport::ScriptedBackend>();
    const int host = audio->add_host("Windows WASAPI");
    // The order matters, as some cases below cut this list by position: two inputs first, then one
    // device with outputs only.
    audio->add("Микрофон (USB)", host, 1);
    audio->add("Стерео микшер", host, 2);
    audio->add("Динамики", host, 0, 2);
    probes.audio = audio->loader();
    probes.clipboard_available = [] { return true; };
    probes.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // A name missing from env gives no value, which is not the same as a variable set to blanks.
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    probes.autostart_command = [this] { return autostart; };
    probes.is_windows = true;

    cfg = core::Config::defaults();
    cfg.asr.model = "large-v3-turbo";
    cfg.asr.device = "cuda";
    cfg.asr.compute_type = "float16";
    cfg.asr.language = "ru";
    cfg.cleanup.mode = "normal";
    cfg.cleanup.enabled = true;
    cfg.llm.backend = "ollama";
    cfg.llm.model = "qwen2.5:7b";
    cfg.glossary.enabled = true;
    cfg.command.enabled = false;
    cfg.cloud.strict_local = true;
    cfg.cloud.api_key_env = "NEURAL_KEY";
    // This address, the token below and the key in env each carry a marker text of their own, so
    // the layout test can tell which of them leaked into the report.
    cfg.cloud.host = "https://sk-secret-1.example/v1";
    cfg.overlay.ipc_token = "tok-secret-2";
    cfg.hotkeys.push_to_talk = "caps lock";
    cfg.source_path = "C:/Users/u/AppData/Roaming/Orvel/config.toml";
    env["NEURAL_KEY"] = "sk-secret-3";

    hw.os_name = "Windows";
    hw.os_version = "10";
    hw.runtime_version = "GCC 14.2.0";
    hw.cpu_model = "AMD Ryzen 9 7950X";
    hw.cpu_cores = 32;
    // Shown with a decimal comma as 63,8ГБ, while the whole 24.0 of the GPU loses its fraction and
    // becomes 24ГБ.
    hw.ram_total_gb = 63.8;
    hw.gpu_name = "NVIDIA GeForce RTX 4090";
    hw.gpu_vram_gb = 24.0;
    hw.nvidia_driver = "551.23";

    // This takes the hardware as it is now. A later change to hw does not reach the report until
    // it is assigned again, as the table test does after each tweak.
    in.hw = hw;
    // The first flag is the loaded recogniser, the second the running hotkey hook; the report
    // shows them as "нет" and "запущен".
    in.app = diag::LiveApp{false, true};
    // The second entry has line feeds of its own. The report prints it unchanged, so three entries
    // take five lines while the heading still says 3.
    in.recent_errors = std::vector<std::string>{
        "2026-12-22 02:00:01 WARNING orvel.inserter: insert: буфер занят",
        "2026-12-22 02:00:02 ERROR orvel: сбой\nTraceback (most recent call last):\n  x",
        "2026-12-22 02:00:03 WARNING orvel.diagnostics: не удалось сохранить"};
    // A summary of no dictations still gives a section, with "Диктовок пока нет."; only an absent
    // summary drops it.
    in.usage = core::stats::summarize({});
    in.generated_at = "2026-12-22 03:00:00";
  }
  // Builds from the members as they stand at the call, so tests change them first and call this
  // afterwards.
  std::string report() const { return diag::build_report(cfg, "0.5.0", in, probes); }

  std::shared_ptr<testsupport::ScriptedBackend> audio;
  std::map<std::string, std::string> env;
  // No value means no autostart entry; a test may also set an empty string, which the report
  // treats alike.
  std::optional<std::string> autostart = "\"C:\\Program Files\\Quillory\\quillory.exe\" --minimized";
  diag::Probes probes;
  core::Config cfg;
  core::HardwareInfo hw;
  diag::ReportInputs in;
};

TEST(DiagnosticReport, LayoutByteForByte) {
  World w;
  // Compared as one string, so a moved section, an extra blank line or a changed separator all
  // fail the test.
  const std::string expected =
      "=== Quillory — диагностический отчёт ===\n"
      "Сгенерирован: 2026-12-22 03:00:00\n"
      "\n"
      "[Версия и ОС]\n"
      "Quillory: 0.5.0\n"
      "ОС: Windows 10\n"
      "Среда выполнения: GCC 14.2.0\n"
      "\n"
      "[Железо]\n"
      "AMD Ryzen 9 7950X · 32 лог. ядра · 63,8ГБ ОЗУ · GPU: NVIDIA GeForce RTX 4090 24ГБ\n"
      "Драйвер NVIDIA: 551.23\n"
      "Профиль: ultra — Дефолтный локальный профиль (large-v3-turbo + Qwen7B) пойдёт на GPU.\n"
      "\n"
      "[Конфигурация]\n"
      "ASR-модель: large-v3-turbo (cuda/float16)\n"
      "Язык ASR: ru\n"
      "Чистка: normal (включена)\n"
      "LLM: ollama / qwen2.5:7b\n"
      "Глоссарий: включён\n"
      "Command Mode: выключен\n"
      "strict_local: да\n"
      "Хоткей диктовки: caps lock\n"
      "Источник конфига: C:/Users/u/AppData/Roaming/Orvel/config.toml\n"
      "\n"
      "[Статусы компонентов]\n"
      "Микрофон: 2 устройства ввода\n"
      "Буфер обмена: clipboard доступен\n"
      "ASR загружена: нет\n"
      "Хоткей-хук: запущен\n"
      "Облако (ключ): задан\n"
      "Автозапуск: \"C:\\Program Files\\Quillory\\quillory.exe\" --minimized\n"
      "\n"
      "[Статистика использования]\n"
      "Диктовок пока нет.\n"
      "\n"
      "[Последние ошибки (3)]\n"
      "2026-12-22 02:00:01 WARNING orvel.inserter: insert: буфер занят\n"
      "2026-12-22 02:00:02 ERROR orvel: сбой\nTraceback (most recent call last):\n  x\n"
      "2026-12-22 02:00:03 WARNING orvel.diagnostics: не удалось сохранить\n"
      "\n"
      "Пришлите этот отчёт разработчику. Сырого текста диктовки здесь нет.";
  const std::string report = w.report();
  EXPECT_EQ(report, expected);
  // EXPECT_EQ above does not stop the test, so a leak is also reported by the name of its marker.
  for (const char* secret : {"sk-secret-1", "tok-secret-2", "sk-secret-3"})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
}

TEST(DiagnosticReport, OptionalLinesAndSections) {
  // Both lists hold whole lines. An absent entry such as "Драйвер NVIDIA: " therefore rules out a
  // label left with nothing after it.
  struct Case {
    std::string name;
    std::function<void(World&)> tweak;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A missing list of errors and an empty one must read the same: a count of 0 and the word "нет".
  // Likewise an empty driver or configuration source counts as none and prints no label. A GPU
  // whose memory is unknown is placed in the standard profile, not in cpu-only.
  const std::vector<Case> cases = {
      {"no recent errors given", [](World& w) { w.in.recent_errors.reset(); },
       {"[Последние ошибки (0)]", "нет"}, {}},
      {"an empty list of recent errors", [](World& w) { w.in.recent_errors = std::vector<std::string>{}; },
       {"[Последние ошибки (0)]", "нет"}, {}},
      {"no usage statistics", [](World& w) { w.in.usage.reset(); }, {}, {"[Статистика использования]"}},
      {"an empty OS version", [](World& w) { w.hw.os_version.clear(); }, {"ОС: Windows"}, {"ОС: Windows "}},
      {"no OS name and version", [](World& w) { w.hw.os_name.clear(), w.hw.os_version.clear(); }, {"ОС:"}, {}},
      {"an empty driver", [](World& w) { w.hw.nvidia_driver = ""; }, {}, {"Драйвер NVIDIA: "}},
      {"no driver", [](World& w) { w.hw.nvidia_driver.reset(); }, {}, {"Драйвер NVIDIA: "}},
      {"no configuration file", [](World& w) { w.cfg.source_path.reset(); }, {}, {"Источник конфига: "}},
      {"an empty configuration source", [](World& w) { w.cfg.source_path = ""; }, {}, {"Источник конфига: "}},
      // Only the OS line is trimmed: an empty language keeps the blank after the colon.
      {"an empty recognition language", [](World& w) { w.cfg.asr.language.clear(); }, {"Язык ASR: "}, {"Язык ASR:"}},
      {"cleanup switched off", [](World& w) { w.cfg.cleanup.enabled = false, w.cfg.cleanup.mode = "baseline"; },
       {"Чистка: baseline (выключена)"}, {}},
      {"no GPU", [](World& w) { w.hw.gpu_name.reset(), w.hw.gpu_vram_gb.reset(), w.hw.nvidia_driver.reset(); },
       {"AMD Ryzen 9 7950X · 32 лог. ядра · 63,8ГБ ОЗУ · GPU: NVIDIA не обнаружена",
        "Профиль: cpu-only — NVIDIA-GPU не обнаружена. P0a рассчитан на NVIDIA: на CPU локальная диктовка будет "
        "заметно медленнее (см. tools/cpu-bench). Облачный режим для слабых ПК — позже."},
       {}},
      {"a GPU whose memory was not read", [](World& w) { w.hw.gpu_vram_gb.reset(); },
       {"Профиль: standard — NVIDIA есть, но VRAM меньше рекомендованных 10–12 ГБ. Если не влезает — снизьте модель "
        "(medium/small) или отключите LLM-чистку в настройках."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, so no tweak carries over into the next one.
    World w;
    c.tweak(w);
    // The tweaks change w.hw, but the report reads in.hw; without this line the hardware cases
    // would test the untouched values.
    w.in.hw = w.hw;
    const std::string report = w.report();
    for (const auto& line : c.present) EXPECT_TRUE(has_line(report, line)) << line << "\n" << report;
    for (const auto& line : c.absent) EXPECT_FALSE(has_line(report, line)) << line << "\n" << report;
    EXPECT_EQ(report.back(), '.');  // no line feed after the last line
  }
}

// With the statistics gone, exactly one blank line must separate the neighbouring sections, which
// is why the lines around the heading are checked by position.
TEST(DiagnosticReport, WithoutStatisticsTheErrorsFollowTheStatuses) {
  World w;
  w.in.usage.reset();
  w.in.recent_errors.reset();
  const auto lines = lines_of(w.report());
  auto at = std::find(lines.begin(), lines.end(), "[Последние ошибки (0)]");
  // Fatal on purpose: the lines below step from this iterator, which must not be the end.
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at - 1), "");
  EXPECT_EQ(*(at - 2), "Автозапуск: \"C:\\Program Files\\Quillory\\quillory.exe\" --minimized");
  EXPECT_EQ(*(at + 1), "нет");
  EXPECT_EQ(*(at + 2), "");
}

TEST(DiagnosticReport, ConfigurationDigestForms) {
  core::Config cfg = core::Config::defaults();
  cfg.cleanup.enabled = false;
  cfg.glossary.enabled = false;
  cfg.command.enabled = true;
  cfg.cloud.strict_local = false;
  // The values are picked by index further down, so the order of the labels is checked first: 2 is
  // the cleanup, 4 the glossary, 5 the command mode, 6 strict_local.
  const diag::Rows rows = diag::cfg_summary(cfg);
  std::vector<std::string> labels;
  for (const auto& [label, value] : rows) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"ASR-модель", "Язык ASR", "Чистка", "LLM", "Глоссарий", "Command Mode",
                                              "strict_local", "Хоткей диктовки"}));
  // The mode stays visible when the cleanup is off; only the word in brackets changes. Taking it
  // from cfg keeps the check independent of the default mode.
  EXPECT_EQ(rows[2].second, cfg.cleanup.mode + " (выключена)");
  EXPECT_EQ(rows[4].second, "выключен");
  EXPECT_EQ(rows[5].second, "включён");
  EXPECT_EQ(rows[6].second, "нет");
}

// Every case expects all six statuses, not just the one it disturbs. That proves a probe that
// fails or throws changes its own row and leaves the others as they were.
TEST(DiagnosticReport, EachProbeFailsOnItsOwn) {
  struct Case {
    std::string name;
    std::function<void(World&)> tweak;
    std::vector<std::string> statuses;  // Микрофон, Буфер обмена, ASR загружена, Хоткей-хук, Облако, Автозапуск
  };
  const std::string kAuto = "\"C:\\Program Files\\Quillory\\quillory.exe\" --minimized";
  const std::vector<Case> cases = {
      {"everything there", [](World&) {}, {"2 устройства ввода", "clipboard доступен", "нет", "запущен", "задан", kAuto}},
      {"one input device, model loaded",
       [](World& w) {
         // Keeps the first input only, which also needs the singular noun: "1 устройство ввода".
         w.audio->devices.resize(1);
         w.in.app = diag::LiveApp{true, true};
       },
       {"1 устройство ввода", "clipboard доступен", "да", "запущен", "задан", kAuto}},
      {"outputs only, hooks not running",
       [](World& w) {
         // Removes both inputs and leaves the output, which must not be counted as a microphone.
         w.audio->devices.erase(w.audio->devices.begin(), w.audio->devices.begin() + 2);
         w.in.app = diag::LiveApp{false, false};
       },
       {"нет устройств ввода", "clipboard доступен", "нет", "—", "задан", kAuto}},
      {"no live application, no clipboard, key of blanks",
       [](World& w) {
         // Without a live application neither the recogniser nor the hook can be asked, so both
         // rows show a dash. A known but unloaded recogniser shows "нет" instead.
         w.in.app.reset();
         w.probes.clipboard_available = [] { return false; };
         // The variable is set, but a key made of blanks counts as no key.
         w.env["NEURAL_KEY"] = " \t ";
       },
       {"2 устройства ввода", "clipboard недоступен", "—", "—", "нет ключа", kAuto}},
      {"a failing device table, a throwing clipboard, no key variable",
       [](World& w) {
         // The status names the type of the error in brackets, not this message.
         w.audio->table_error = "PortAudio not initialized";
         w.probes.clipboard_available = []() -> bool { throw std::runtime_error("no display"); };
         w.env.clear();
       },
       {"PortAudio недоступен (AudioError)", "clipboard недоступен", "нет", "запущен", "нет ключа", kAuto}},
      {"an audio library that cannot load, no recogniser, empty key name",
       [](World& w) {
         // Fails in the loader, before there is a backend to ask, and with an error from the
         // standard library; the type is shown without its namespace, as bad_alloc.
         w.probes.audio = []() -> std::shared_ptr<core::AudioBackend> { throw std::bad_alloc(); };
         // Whether the model is loaded is unknown here, so its row gets a dash, while the hook's
         // flag is still used.
         w.in.app = diag::LiveApp{std::nullopt, true};
         // The variable NEURAL_KEY is still set in env, yet with no name to look up the row says
         // "нет ключа".
         w.cfg.cloud.api_key_env = "";
       },
       {"PortAudio недоступен (bad_alloc)", "clipboard доступен", "—", "запущен", "нет ключа", kAuto}},
      {"no autostart entry", [](World& w) { w.autostart = std::nullopt; },
       {"2 устройства ввода", "clipboard доступен", "нет", "запущен", "задан", "выключен"}},
      {"an empty autostart entry", [](World& w) { w.autostart = ""; },
       {"2 устройства ввода", "clipboard доступен", "нет", "запущен", "задан", "выключен"}},
      {"the registry cannot be read",
       [](World& w) {
         // A failed reading must stay distinct from "выключен", which is the answer when there is
         // no entry or an empty one.
         w.probes.autostart_command = []() -> std::optional<std::string> { throw std::system_error(5, std::system_category()); };
       },
       {"2 устройства ввода", "clipboard доступен", "нет", "запущен", "задан", "ошибка проверки (system_error)"}},
      {"not Windows", [](World& w) { w.probes.is_windows = false; },
       {"2 устройства ввода", "clipboard доступен", "нет", "запущен", "задан", "—"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.tweak(w);
    const diag::Rows rows = diag::component_statuses(w.cfg, w.in.app, w.probes);
    std::vector<std::string> labels, statuses;
    for (const auto& [label, status] : rows) labels.push_back(label), statuses.push_back(status);
    // The same labels in every case: a failed probe keeps its row and its place.
    EXPECT_EQ(labels, (std::vector<std::string>{"Микрофон", "Буфер обмена", "ASR загружена", "Хоткей-хук",
                                                "Облако (ключ)", "Автозапуск"}));
    EXPECT_EQ(statuses, c.statuses);
  }
}

// Saves to real folders below a root made for each test, because creating and refusing folders is
// what is being tested.
class ReportSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // folders.
    root = fs::temp_directory_path() / ("quillory-diag-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of a run that ended early are cleared first.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Reads the bytes as they are, without line-end translation. A file that cannot be opened gives
  // an empty string, so a comparison with real text fails.
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path root;
};

TEST_F(ReportSave, FirstWritableFolderWinsAndTheFileIsReplaced) {
  core::log::ScopedCapture cap("orvel.diagnostics", core::log::DEBUG);
  auto board = std::make_shared<KeptClipboard>();
  // Hands out the same board every time, which lets the test read what was copied.
  const diag::ClipboardLoader loader = [board] { return board; };
  // Neither folder exists yet, since SetUp makes only the root; saving has to create the one it
  // uses.
  const fs::path downloads = root / "Downloads", data = root / "data" / "Orvel";
  const std::string file_name(diag::REPORT_FILENAME);

  Json r = diag::save_report("первый\nотчёт", {downloads, data}, loader);
  EXPECT_EQ(r, (Json{{"copied", true}, {"path", (downloads / file_name).string()}, {"dir", downloads.string()}}));
  EXPECT_EQ(board->text, "первый\nотчёт");
  r = diag::save_report("второй", {downloads, data}, loader);
  // The second text is shorter than the first, so a file overwritten without being cut would show
  // a leftover tail.
  EXPECT_EQ(slurp(downloads / file_name), "второй");
  EXPECT_TRUE(cap->messages_at(core::log::WARNING).empty());
  // The folders are tried in order and the search ends at the first success, so the second one is
  // not even created.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(ReportSave, UnwritableFoldersAreSkippedWithAWarningEach) {
  core::log::ScopedCapture cap("orvel.diagnostics", core::log::DEBUG);
  // Stands for a system without a clipboard. The loader itself throws, so there is no object to
  // write to.
  const diag::ClipboardLoader no_clipboard = []() -> std::shared_ptr<platform::Clipboard> {
    throw platform::FacilityUnavailable("нет буфера");
  };
  // A plain file where a folder should be: neither it nor anything under it can be created.
  const fs::path blocked = root / "Downloads";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // save meets it.
  std::ofstream(blocked) << "x";
  const fs::path data = root / "data";

  Json r = diag::save_report("отчёт", {blocked, data}, no_clipboard);
  // The copy and the file are independent: the clipboard fails, yet the report is still written to
  // the second folder.
  EXPECT_EQ(r, (Json{{"copied", false}, {"path", (data / std::string(diag::REPORT_FILENAME)).string()},
                     {"dir", data.string()}}));
  auto warnings = cap->messages_at(core::log::WARNING);
  // Only the blocked folder warns. The missing clipboard is logged too, but not at this level, or
  // there would be two.
  ASSERT_EQ(warnings.size(), 1u);
  // A search from position 0 that must give 0 is a test of the beginning; what follows is the
  // error text, which differs between systems.
  EXPECT_EQ(warnings[0].rfind("diagnostics: не удалось сохранить в " + blocked.string() + ": ", 0), 0u) << warnings[0];
  EXPECT_TRUE(cap->contains("diagnostics: буфер недоступен: нет буфера"));

  r = diag::save_report("отчёт", {blocked, blocked / "sub"}, no_clipboard);
  // With no folder left the result still has all three fields, and the two paths are empty
  // strings, not null.
  EXPECT_EQ(r, (Json{{"copied", false}, {"path", ""}, {"dir", ""}}));
  // The capture was not cleared: one warning from the first save and two from this one.
  EXPECT_EQ(cap->messages_at(core::log::WARNING).size(), 3u);
}

TEST(DiagnosticClipboard, CopyNeverThrows) {
  auto board = std::make_shared<KeptClipboard>();
  EXPECT_TRUE(diag::copy_to_clipboard("текст", [board] { return board; }));
  EXPECT_EQ(board->text, "текст");
  // An int is not a std::exception, so a handler for that class alone would let it through.
  EXPECT_FALSE(diag::copy_to_clipboard("текст", []() -> std::shared_ptr<platform::Clipboard> { throw 7; }));
  // A loader that returns no clipboard counts as a failed copy, just like one that throws.
  EXPECT_FALSE(diag::copy_to_clipboard("текст", [] { return std::shared_ptr<platform::Clipboard>(); }));
  // This build's own clipboard: none off Windows, and still no error.
  EXPECT_FALSE(diag::copy_to_clipboard("текст"));
}

}  // namespace
