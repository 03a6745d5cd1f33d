// cmdline.hpp: an argument vector as one Windows command line. Windows hands a program one
// string; the C runtime (and CommandLineToArgvW) splits it again by blanks, quotes and
// backslashes. Quoting here follows those rules, so the child sees exactly the arguments
// given: no argument can split in two or swallow its neighbour. Pure text, any system.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// One argument as the runtime will read it back: unchanged when it is not empty and holds
/// no blank, tab, line break or quote; otherwise in quotes, a quote written as \" and the
/// backslashes before a quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

/// The whole command line: the program name in quotes (its parse knows no escapes), then
/// every other argument quoted as above, separated by one blank. Throws
/// std::invalid_argument for an empty vector or a program name holding a quote or NUL.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace platform
