/*
 * Joins the two constants from version.hpp into one space-separated line.
 */
#include "core/version.hpp"

namespace core {

std::string version_line() { return std::string(kAppName) + ' ' + kVersion; }

}  // namespace core
