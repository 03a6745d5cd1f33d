// cli.hpp: the engine's command line. Parsing only: the options as typed, nothing read or
// created. `parse_cli` prints the parser's usage, help and errors itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvel {

struct CliArgs {
  std::optional<std::string> config;
  bool list_devices = false;
  bool settings = false;
  std::optional<long long> history;  // "--history" alone: 10
  std::optional<std::string> search;
  bool stats = false;
  bool hardware = false;
  bool diagnostics = false;
  std::optional<std::string> transcribe;
  std::optional<std::string> format;
  std::optional<std::string> out;
  bool version = false;
  std::optional<std::string> overlay_backend;
  std::optional<long long> ipc_port;

  bool operator==(const CliArgs&) const = default;
};

struct CliOutcome {
  CliArgs args;
  /// Set when the process ends here: 0 after help, 2 after a usage error.
  std::optional<int> exit_code;
};

/// `argv` without the program name. `program_file` names the engine's program in the help
/// text of "--config".
CliOutcome parse_cli(const std::vector<std::string>& argv, const std::string& program_file = "quillory");

/// The one-shot history read typed the plain way, read without building the parser (most of
/// such a run): "--history" with or without N (plain digits), with or without "--config FILE"
/// before or after it. Any other command line (another option, a repeat, "--history=N", a
/// sign, a value beginning with "-") is none: parse_cli decides it, with its errors. What it
/// gives is what parse_cli gives for the same words.
std::optional<CliArgs> parse_history_command(const std::vector<std::string>& argv);

}  // namespace orvel
