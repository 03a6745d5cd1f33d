// u8path.hpp: the one conversion between UTF-8 text and paths. On Windows fs::path built from
// a std::string reads the ANSI code page and path::string() writes it, so a Cyrillic profile
// folder would break every path: text becomes a path, and a path text, only through here.
// Never throws except std::bad_alloc; invalid UTF-8 is converted as the standard library does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

/// The path named by UTF-8 text (UTF-16 on Windows, the same bytes elsewhere).
std::filesystem::path path_from_utf8(std::string_view utf8);

/// The path as UTF-8 text, for messages, JSON and configuration values.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace core
