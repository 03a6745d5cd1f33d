// The engine's command line: values, defaults, the two names of one option, repeated options
// and the usage errors that end the process with status 2.
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace {

using orvel::parse_cli;

struct ValueCase {
  std::vector<std::string> argv;
  std::optional<long long> history;
  std::optional<long long> ipc_port;
  std::optional<std::string> search;
  std::optional<std::string> overlay_backend;
  bool diagnostics = false;
};

TEST(Cli, ValuesAsTyped) {
  const std::vector<ValueCase> cases = {
      {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{"--history"}, 10, std::nullopt, std::nullopt, std::nullopt},
      {{"--history", "2"}, 2, std::nullopt, std::nullopt, std::nullopt},
      {{"--history=7"}, 7, std::nullopt, std::nullopt, std::nullopt},
      {{"--history", "-3"}, -3, std::nullopt, std::nullopt, std::nullopt},
      {{"--history", "--stats"}, 10, std::nullopt, std::nullopt, std::nullopt},
      {{"--ipc-port", "-5"}, std::nullopt, -5, std::nullopt, std::nullopt},
      {{"--ipc-port", "+9000"}, std::nullopt, 9000, std::nullopt, std::nullopt},
      {{"--search", ""}, std::nullopt, std::nullopt, "", std::nullopt},
      {{"--search", "отчёт Word"}, std::nullopt, std::nullopt, "отчёт Word", std::nullopt},
      {{"--overlay-backend", "none"}, std::nullopt, std::nullopt, std::nullopt, "none"},
      {{"--diag"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {{"--diagnostics"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      // An option typed twice keeps its last value.
      {{"--ipc-port", "5", "--ipc-port", "6"}, std::nullopt, 6, std::nullopt, std::nullopt},
      {{"--history", "1", "--history"}, 10, std::nullopt, std::nullopt, std::nullopt},
      {{"--history", "--history", "4"}, 4, std::nullopt, std::nullopt, std::nullopt},
      {{"--search", "a", "--search", "b"}, std::nullopt, std::nullopt, "b", std::nullopt},
      {{"--overlay-backend", "ipc", "--overlay-backend", "none"}, std::nullopt, std::nullopt, std::nullopt, "none"},
      {{"--diag", "--diagnostics"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const ValueCase& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    const orvel::CliOutcome r = parse_cli(c.argv);
    ASSERT_FALSE(r.exit_code.has_value());
    EXPECT_EQ(r.args.history, c.history);
    EXPECT_EQ(r.args.ipc_port, c.ipc_port);
    EXPECT_EQ(r.args.search, c.search);
    EXPECT_EQ(r.args.overlay_backend, c.overlay_backend);
    EXPECT_EQ(r.args.diagnostics, c.diagnostics);
  }
}

TEST(Cli, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2},
      {{"--history", "abc"}, 2},
      {{"--history", "1", "2"}, 2},
      {{"--ipc-port", "12.5"}, 2},
      {{"--ipc-port"}, 2},
      {{"--search"}, 2},
      {{"--transcribe"}, 2},
      {{"--out"}, 2},
      {{"--format", "mp4"}, 2},
      {{"--format"}, 2},
      {{"--overlay-backend", "qt"}, 2},
      {{"--overlay-backend"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.front() + (c.argv.size() > 1 ? " " + c.argv[1] : std::string()));
    EXPECT_EQ(parse_cli(c.argv).exit_code, c.status);
  }
}

// The help names this program's own overlays, each value of the option with what it shows,
// and nothing else: no toolkit or framework behind them.
TEST(Cli, OverlayBackendHelpDescribesEachValue) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(parse_cli({"--help"}).exit_code, 0);
  const std::string help = testing::internal::GetCapturedStdout();
  const auto at = help.find("--overlay-backend");
  ASSERT_NE(at, std::string::npos) << help;
  // The option's entry runs to the next option (the parser may put the text on its own line).
  const std::string line = help.substr(at, help.find("\n  -", at) - at);
  for (const char* value : {"ipc — страницы оболочки", "tk — собственное окно движка", "none — без оверлея"})
    EXPECT_NE(line.find(value), std::string::npos) << value << "\n" << line;
  // Word for word, however the parser wraps and pads it.
  std::string folded;
  for (char ch : line) {
    const bool space = ch == ' ' || ch == '\n' || ch == '\t';
    if (space && (folded.empty() || folded.back() == ' ')) continue;
    folded += space ? ' ' : ch;
  }
  if (!folded.empty() && folded.back() == ' ') folded.pop_back();
  EXPECT_EQ(folded,
            "--overlay-backend tk|ipc|none переопределить бэкенд оверлея: ipc — страницы оболочки, пилюля оверлея "
            "среди них, через локальный WebSocket; tk — собственное окно движка; none — без оверлея");
}

// Usage errors are told in Russian, naming what the user typed.
TEST(Cli, UsageErrorsReadInRussian) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "неизвестный аргумент: --bogus\n"},
      {{"--bogus", "x"}, "неизвестные аргументы: --bogus x\n"},
      {{"--history", "abc"}, "--history: «abc» — не целое число\n"},
      {{"--history", "1", "2"}, "неизвестный аргумент: 2\n"},
      {{"--search"}, "--search: нужно значение\n"},
      {{"--ipc-port"}, "--ipc-port: нужно значение\n"},
      {{"--format", "mp4"}, "--format: «mp4» — нет такого значения (можно: srt, vtt, txt)\n"},
      {{"--overlay-backend", "qt"}, "--overlay-backend: «qt» — нет такого значения (можно: tk, ipc, none)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto status = parse_cli(c.argv).exit_code;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << c.argv.front();
    EXPECT_EQ(err, c.message + "Справка: --help\n") << c.argv.front();
  }
}

// The help is Russian throughout, and every description starts in one column counted in
// characters, whatever the alphabet of the value names before it.
TEST(Cli, HelpIsRussianAndAlignedByCharacters) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(parse_cli({"--help"}).exit_code, 0);
  const std::string help = testing::internal::GetCapturedStdout();
  for (const char* english : {"Usage", "Options", "OPTIONS", "Print this help", "TEXT"})
    EXPECT_EQ(help.find(english), std::string::npos) << english << "\n" << help;
  EXPECT_NE(help.find("Запуск: orvel [ПАРАМЕТРЫ]"), std::string::npos) << help;
  EXPECT_NE(help.find("показать эту справку и выйти"), std::string::npos) << help;
  std::set<std::size_t> columns;
  std::size_t rows = 0;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    ++rows;
    // The description begins after the run of blanks that follows the option and its value name.
    const std::size_t gap = line.find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << line;
    const std::size_t start = line.find_first_not_of(' ', gap);
    columns.insert(core::text::length(std::string_view(line).substr(0, start)));
  }
  EXPECT_EQ(rows, 15u) << help;
  EXPECT_EQ(columns.size(), 1u) << help;
}

// The plain history read is taken without the parser; what it gives is what the parser gives
// for the same words, and every other command line (a near miss included) is left to the
// parser, errors and all.
TEST(Cli, TheHistoryReadIsTakenWithoutTheParserAsTheParserReadsIt) {
  struct Case {
    std::vector<std::string> argv;
    bool taken;
  };
  const std::vector<Case> cases = {
      {{"--history"}, true},
      {{"--history", "10"}, true},
      {{"--history", "0"}, true},
      {{"--history", "007"}, true},
      {{"--config", "/tmp/c.toml", "--history", "3"}, true},
      {{"--history", "3", "--config", "/tmp/c.toml"}, true},
      {{"--history", "--config", "отчёт/c.toml"}, true},
      {{"--config", "c.toml", "--history"}, true},
      // Left to the parser.
      {{}, false},
      {{"--config", "c.toml"}, false},
      {{"--history", "-3"}, false},
      {{"--history", "+3"}, false},
      {{"--history=7"}, false},
      {{"--history", "abc"}, false},
      {{"--history", "1", "2"}, false},
      {{"--history", "99999999999999999999"}, false},
      {{"--history", "1", "--history"}, false},
      {{"--history", "--stats"}, false},
      {{"--history", "--version"}, false},
      {{"--history", "3", "--bogus"}, false},
      {{"--config", "--history", "3"}, false},
      {{"--config", "", "--history"}, false},
      {{"--config", "a", "--config", "b", "--history"}, false},
      {{"--history", "--config"}, false},
      {{"--search", "x", "--history"}, false},
      {{"--diag", "--history"}, false},
      {{"--history", "2", "--help"}, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    const std::optional<orvel::CliArgs> quick = orvel::parse_history_command(c.argv);
    EXPECT_EQ(quick.has_value(), c.taken);
    if (!quick) continue;
    testing::internal::CaptureStderr();
    const orvel::CliOutcome full = parse_cli(c.argv);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(full.exit_code.has_value());
    EXPECT_TRUE(full.args == *quick);
    EXPECT_EQ(full.args.history, quick->history);
    EXPECT_EQ(full.args.config, quick->config);
  }
}

}  // namespace
