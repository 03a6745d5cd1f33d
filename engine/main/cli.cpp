// cli.cpp: the command line on CLI11.
#include "main/cli.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/pyval.hpp"
#include "base/text.hpp"
#include "core/foundation/config.hpp"

namespace orvel {
namespace {

/// A whole decimal number with an optional leading sign, as int() reads it.
std::optional<long long> _whole(const std::string& text) { return core::try_parse_int(text); }

// An empty return accepts the text; anything else is the refusal. The string stays as typed and is
// converted at the end of parse_cli.
const CLI::Validator kWhole(
    [](std::string& v) { return _whole(v) ? std::string() : "«" + v + "» — не целое число"; }, "");

/// One of `choices`; the refusal names them. The empty description keeps the value name as set.
CLI::Validator one_of(std::vector<std::string> choices) {
  return CLI::Validator(
      [choices](std::string& v) {
        if (std::find(choices.begin(), choices.end(), v) != choices.end()) return std::string();
        std::string list;
        for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
        return "«" + v + "» — нет такого значения (можно: " + list + ")";
      },
      "");
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// The help in Russian, its columns aligned by characters: CLI11 pads by bytes, and a Cyrillic
// value name ("ФАЙЛ") takes two bytes a letter.
class RussianHelp : public CLI::Formatter {
 public:
  RussianHelp() {
    label("Usage", "Запуск");
    label("OPTIONS", "ПАРАМЕТРЫ");
    column_width(kColumn);
  }

  // Pads by characters instead of bytes: "  --out ФАЙЛ" is 12 characters but 16 bytes, so it gets
  // 22 spaces and its description starts after column 34. A name of 34 characters or more pushes
  // the description to the next line, indented the same.
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::size_t width = core::text::length(name);
    std::string out = name;
    if (width < kColumn) out += std::string(kColumn - width, ' ');
    else out += "\n" + std::string(kColumn, ' ');
    return out + make_option_desc(opt) + "\n";
  }

 private:
  static constexpr std::size_t kColumn = 34;  // the longest entry, "--overlay-backend tk|ipc|none", fits
};

// A parse error as a Russian line; the option names are the user's own words.
std::string _russian_error(const CLI::Error& e) {
  const std::string what = e.what();
  if (e.get_name() == "ValidationError") return what;  // our validators speak Russian
  // Several mismatches share this error name, so they are told apart by phrases in CLI11's English
  // text; wording that matches neither phrase ends as "a value is needed".
  if (e.get_name() == "ArgumentMismatch") {
    const std::size_t at = what.find("--");
    // Cuts the option name at the next colon or space, so a text starting "--out: " gives "--out".
    // With neither after it, the huge length makes substr run to the end.
    const std::string opt = at == std::string::npos ? std::string() : what.substr(at, what.find_first_of(": ", at) - at);
    if (what.find("flag override") != std::string::npos) return opt + ": этот параметр не принимает значения";
    if (what.find("At Most") != std::string::npos) return opt + ": слишком много значений";
    return opt + ": нужно значение";
  }
  return "ошибка в командной строке: " + what;
}

// Sets the exit code in the caller's outcome and returns a copy. The args beside it can be half
// filled, so exit_code has to be looked at first.
CliOutcome _usage_error(CliOutcome& outcome, const std::string& message) {
  std::cerr << message << "\nСправка: --help\n" << std::flush;
  outcome.exit_code = 2;
  return outcome;
}

}  // namespace

// Flags write straight into the args, while options with values land in local strings that are
// copied over only after the whole line has been accepted. Help and errors return early with
// exit_code set; a normal parse leaves it empty.
CliOutcome parse_cli(const std::vector<std::string>& argv, const std::string& program_file) {
  CliOutcome outcome;
  CliArgs& a = outcome.args;
  CLI::App app("Quillory — локальная голосовая диктовка", "orvel");
  // On Windows CLI11 would otherwise read a word such as "/x" as an option.
  app.allow_windows_style_options(false);
  app.formatter(std::make_shared<RussianHelp>());
  // Defaults are copied into an option when it is added, so this has to stand before the help flag
  // and the options below.
  app.option_defaults()->group("Параметры");
  app.set_help_flag("-h,--help", "показать эту справку и выйти");
  // Unknown words are collected and refused below in Russian.
  app.allow_extras(true);
  // An option typed twice keeps its last value, as a shell user expects.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Numbers are taken as text too, so a bad one is refused by kWhole in Russian and not by CLI11's
  // own conversion.
  std::string config, search, transcribe, format, out, backend, port, history;
  const std::vector<std::string> backends(core::OverlayCfg::kBackends.begin(), core::OverlayCfg::kBackends.end());
  auto* o_config = app.add_option("--config", config,
                                  "путь к config.toml (по умолчанию ищется рядом с " + program_file + ")")
                       ->type_name("ФАЙЛ");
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
                       ->type_name("srt|vtt|txt")
                       ->check(one_of({"srt", "vtt", "txt"}));
  auto* o_out = app.add_option("--out", out, "куда записать результат --transcribe (по умолчанию рядом с исходником)")
                    ->type_name("ФАЙЛ");
  app.add_flag("--version", a.version, "показать версию и выйти");
  auto* o_backend = app.add_option("--overlay-backend", backend,
                                   "переопределить бэкенд оверлея: ipc — страницы оболочки, пилюля оверлея среди них, "
                                   "через локальный WebSocket; tk — собственное окно движка; none — без оверлея")
                        ->type_name(joined(backends, "|"))
                        ->check(one_of(backends));
  auto* o_port = app.add_option("--ipc-port", port, "переопределить порт IPC-оверлея (backend=ipc)")
                     ->type_name("N")
                     ->check(kWhole);

  // CLI11's vector overload takes words from the back, so {"--out", "a.srt"} has to go in as
  // {"a.srt", "--out"}.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help also arrives as an exception, with code 0; exit prints the text to stdout and returns
    // that 0. --version is an ordinary flag here and does not pass this way.
    if (e.get_exit_code() == 0) {
      outcome.exit_code = app.exit(e, std::cout, std::cerr);
      return outcome;
    }
    return _usage_error(outcome, _russian_error(e));
  }
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty())
    return _usage_error(outcome, (extras.size() == 1 ? "неизвестный аргумент: " : "неизвестные аргументы: ") +
                                     joined(extras, " "));
  // count() tells an option that was typed from one left out, which stays nullopt instead of
  // becoming an empty string.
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

// Walks the words once, skipping a value by moving i. {"--history", "5", "--config", "a.toml"}
// gives 5 and "a.toml"; a second --history fails the !a.history test and falls to the last branch.
// An empty result is no error, only a hand-over to parse_cli.
std::optional<CliArgs> parse_history_command(const std::vector<std::string>& argv) {
  CliArgs a;
  auto digits = [](const std::string& v) {
    // Rules out signs, and also the empty string, which all_of alone would pass.
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    const std::string* next = i + 1 < argv.size() ? &argv[i + 1] : nullptr;
    if (word == "--history" && !a.history) {
      // Has to stay equal to the default string of --history in parse_cli, or the two readers
      // would differ.
      a.history = 10;  // as "--history" alone
      if (next && digits(*next)) {
        a.history = _whole(*next);
        if (!a.history) return std::nullopt;  // too long for a number: the parser refuses it
        ++i;
      } else if (next && *next != "--config") {
        // A bare --history may be followed only by --config, which the next turn of the loop
        // reads; "7x" or "--stats" here ends the short path.
        return std::nullopt;
      }
    } else if (word == "--config" && !a.config && next && !next->empty() && next->front() != '-') {
      a.config = *next;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (!a.history) return std::nullopt;
  return a;
}

}  // namespace orvel
