// entry.hpp: the engine's process entry: command line, start-up order, one-shot commands,
// the application's construction and run, and the exit status with the crash report.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/config.hpp"

namespace orvel {

class Orvel;

/// The port and token from the environment: port from QUILLORY_IPC_PORT unless the command
/// line gave a non-zero one; token from QUILLORY_IPC_TOKEN when it is not empty.
void apply_ipc_env(core::Config& cfg, std::optional<long long> cli_port,
                   const std::function<std::optional<std::string>(const std::string&)>& env);

/// The recognition backend named in the crash report, or none.
std::optional<std::string> crash_backend(const core::Config& cfg, Orvel* app);
/// A one-line hardware description for the crash report, or none.
std::optional<std::string> crash_hardware();

/// The configuration's printed form, every section and key, the IPC token left out.
std::string config_repr(const core::Config& cfg);

/// Runs the engine with `argv` (the program's arguments without its name); the exit status.
int engine_main(const std::vector<std::string>& argv);

}  // namespace orvel
