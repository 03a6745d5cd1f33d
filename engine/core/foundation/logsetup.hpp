// logsetup.hpp: where the engine's log records go. setup_logging attaches to the root
// logger a console handler (stderr), the rotating file quillory.log in the data folder
// (optional) and a ring of the latest warnings for the diagnostic report; a later call
// replaces these three and leaves handlers attached by others alone.
//
// Secrets registered with register_secret (the windows' access token, keys read from
// .env) are replaced by "***" in every line these handlers write and in crash reports.
//
// Threading: set-up runs on the start-up thread; logging and register_secret are safe
// from any thread. Never throws: a log file that cannot be opened gives one console
// warning and logging goes on without it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace core {

inline constexpr std::string_view LOG_FILENAME = "quillory.log";

/// Sets the root level (a level name in any case; INFO for anything else, untrimmed) and
/// installs the console, file (when to_file) and ring outputs. ring_size below 1 gives 1.
void setup_logging(std::string_view level = "INFO", bool to_file = true,
                   const std::optional<std::filesystem::path>& log_dir = std::nullopt, long long ring_size = 50);

/// The ring installed by the latest setup_logging, or null before the first call.
std::shared_ptr<log::RingBufferHandler> get_ring();

/// log_dir/quillory.log, or the data folder's when log_dir is none. Creates nothing.
std::filesystem::path log_file_path(const std::optional<std::filesystem::path>& log_dir = std::nullopt);

/// The last n warning-or-worse lines of the log file (never its backups), oldest first;
/// empty when the file cannot be read.
std::vector<std::string> read_recent_errors_from_file(const std::optional<std::filesystem::path>& log_dir = std::nullopt,
                                                      std::size_t n = 15);

/// Adds a text that must never appear in a log line or a crash report. Empty texts and
/// texts shorter than four bytes are ignored (they would mask ordinary words).
void register_secret(std::string_view secret);
/// `text` with every registered secret replaced by "***".
std::string redact(std::string_view text);
/// Forgets every registered secret (tests).
void clear_secrets();

}  // namespace core
