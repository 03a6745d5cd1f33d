// config_toml.hpp: reading a configuration file's text, shared by the loader and the
// writer (internal to the configuration modules).
#pragma once

#include <filesystem>
#include <string>

#include "core/foundation/detail/toml.hpp"

namespace core::config_detail {

/// The file's bytes as strict UTF-8, with CR LF turned into LF and every other CR dropped.
/// Throws std::runtime_error with the reason (OS error, bad UTF-8).
std::string read_config_text(const std::filesystem::path& path);

/// Parses TOML text; throws std::runtime_error with the reader's message and position.
/// A leading byte-order mark is refused, as the file format has none.
toml::table parse_config_text(const std::string& text);

}  // namespace core::config_detail
