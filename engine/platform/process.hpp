// process.hpp: running a child program and capturing what it prints.
// The program is started from an argument vector, never through a shell, with no console
// window; a run that passes its time-out is killed. Thread-safe: each call owns its child.
// Failure: `run` never throws; a program that cannot be started comes back with `started`
// false and the system's error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessResult {
  bool started = false;    // the program was found and started
  bool timed_out = false;  // it ran past the time-out and was killed
  int exit_code = -1;      // valid when started and not timed out
  std::string out;         // standard output, as bytes
  std::string err;         // standard error, as bytes
  std::string error;       // why it did not start, or the time-out's text
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{5000};
  std::optional<std::string> cwd;
  /// Extra environment entries ("NAME=value") on top of the engine's own environment.
  std::vector<std::string> env;
  /// Standard error goes into the same pipe as standard output (and so into `out`).
  bool merge_stderr = false;
  /// Given: standard output is handed over here as it arrives instead of kept in `out`.
  std::function<void(std::string_view bytes)> on_output;
};

/// Runs `argv[0]` (a path; a bare name is looked up on the search path) with `argv`.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// The first existing executable `name` in `dirs`, or nullopt. Used where a program must come
/// from the system's own folders, never from the current or the program's folder.
std::optional<std::string> find_in_dirs(const std::string& name, const std::vector<std::string>& dirs);

/// The running program's own file (links resolved), or none when the system cannot say.
std::optional<std::filesystem::path> current_executable();

}  // namespace platform
