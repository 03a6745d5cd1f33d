// config_toml.hpp: reading a configuration file's text, shared by the loader and the
// writer (internal to the configuration modules).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/foundation/detail/toml.hpp"

namespace core::config_detail {

/// The file's bytes as strict UTF-8, with CR LF turned into LF and every other CR dropped.
/// Throws std::runtime_error with the reason (OS error, bad UTF-8).
std::string read_config_text(const std::filesystem::path& path);

/// Bounds on what the TOML reader is given: nesting of tables, arrays and inline tables, and
/// the parts of one dotted key or table header. The configuration uses three of each at most.
inline constexpr int kMaxTomlDepth = 64;
inline constexpr int kMaxTomlKeyParts = 64;

/// Throws std::runtime_error with the position when `text` nests deeper or has a longer key
/// than the bounds above (strings and comments are skipped; the rest is left to the reader).
void check_toml_shape(std::string_view text);

/// Parses TOML text; throws std::runtime_error with the reader's message and position.
/// A leading byte-order mark is refused, as the file format has none, and so is text that
/// check_toml_shape refuses.
toml::table parse_config_text(const std::string& text);

}  // namespace core::config_detail
