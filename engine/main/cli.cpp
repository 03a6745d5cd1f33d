// cli.cpp: the command line on CLI11.
#include "main/cli.hpp"

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/pyval.hpp"
#include "core/foundation/config.hpp"

namespace orvel {
namespace {

/// A whole decimal number with an optional leading sign, as int() reads it.
std::optional<long long> _whole(const std::string& text) { return core::try_parse_int(text); }

const CLI::Validator kWhole(
    [](std::string& v) { return _whole(v) ? std::string() : "«" + v + "» — не целое число"; }, "");

}  // namespace

CliOutcome parse_cli(const std::vector<std::string>& argv, const std::string& program_file) {
  CliOutcome outcome;
  CliArgs& a = outcome.args;
  CLI::App app("Quillory — локальная голосовая диктовка", "orvel");
  app.allow_windows_style_options(false);
  // An option typed twice keeps its last value, as a shell user expects.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string config, search, transcribe, format, out, backend, port, history;
  auto* o_config = app.add_option("--config", config,
                                  "путь к config.toml (по умолчанию ищется рядом с " + program_file + ")");
  app.add_flag("--list-devices", a.list_devices, "показать аудиоустройства и выйти");
  app.add_flag("--settings", a.settings, "открыть окно настроек и выйти (M2)");
  auto* o_history = app.add_option("--history", history, "показать последние N диктовок и выйти (по умолчанию 10)")
                        ->expected(0, 1)
                        ->default_str("10")  // what "--history" alone gives
                        ->type_name("N")
                        ->check(kWhole);
  auto* o_search = app.add_option("--search", search, "поиск по истории диктовок и выход")->type_name("ЗАПРОС");
  app.add_flag("--stats", a.stats, "статистика использования из истории (без текста) и выход");
  app.add_flag("--hardware", a.hardware, "показать профиль железа (GPU/VRAM/CPU/ОЗУ) и выйти");
  app.add_flag("--diagnostics,--diag", a.diagnostics, "собрать диагностический отчёт (без текста диктовки) и выйти");
  auto* o_transcribe = app.add_option("--transcribe", transcribe,
                                      "Студия (Трек 5): транскрибировать аудиофайл → субтитры и выйти")
                           ->type_name("ФАЙЛ");
  auto* o_format = app.add_option("--format", format, "формат экспорта для --transcribe (по умолчанию из [studio])")
                       ->check(CLI::IsMember({"srt", "vtt", "txt"}));
  auto* o_out = app.add_option("--out", out, "куда записать результат --transcribe (по умолчанию рядом с исходником)")
                    ->type_name("ФАЙЛ");
  app.add_flag("--version", a.version, "показать версию и выйти");
  auto* o_backend = app.add_option("--overlay-backend", backend,
                                   "переопределить бэкенд оверлея: ipc — страницы оболочки, пилюля оверлея среди них, "
                                   "через локальный WebSocket; tk — собственное окно движка; none — без оверлея")
                        ->check(CLI::IsMember(std::vector<std::string>(core::OverlayCfg::kBackends.begin(),
                                                                       core::OverlayCfg::kBackends.end())));
  auto* o_port = app.add_option("--ipc-port", port, "переопределить порт IPC-оверлея (backend=ipc)")
                     ->type_name("N")
                     ->check(kWhole);

  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    outcome.exit_code = app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
    return outcome;
  }
  if (o_config->count()) a.config = config;
  if (o_history->count()) a.history = *_whole(history);
  if (o_search->count()) a.search = search;
  if (o_transcribe->count()) a.transcribe = transcribe;
  if (o_format->count()) a.format = format;
  if (o_out->count()) a.out = out;
  if (o_backend->count()) a.overlay_backend = backend;
  if (o_port->count()) a.ipc_port = *_whole(port);
  return outcome;
}

}  // namespace orvel
