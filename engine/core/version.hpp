// version.hpp: the engine's name and version.
#pragma once

#include <string>

namespace core {

inline constexpr const char* kAppName = "Quillory";
inline constexpr const char* kVersion = QUILLORY_VERSION;

/// "Quillory 0.5.0": the answer to --version and the first line of reports.
std::string version_line();

}  // namespace core
