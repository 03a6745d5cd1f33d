// version.hpp: the engine's name and version.
#pragma once

#include <string>

namespace core {

inline constexpr const char* kAppName = "Quillory";
/// The build's version, from the project version (configured into version.cpp).
extern const char* const kVersion;

/// "Quillory 0.5.0": the answer to --version and the first line of reports.
std::string version_line();

}  // namespace core
