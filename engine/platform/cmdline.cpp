/*
 * Builds a command line by checking the program name first, then appending each argument through
 * the shared quoting routine in core.
 */
#include "platform/cmdline.hpp"

#include "base/windows_quote.hpp"

namespace platform {

std::string quote_windows_argument(std::string_view arg) { return core::quote_windows_argument(arg); }

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("пустая команда");
  const std::string& program = argv[0];
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (program.empty() || program.find_first_of(std::string_view("\"\0", 2)) != std::string::npos)
    throw std::invalid_argument("недопустимое имя программы: " + program);
  std::string line = "\"" + program + "\"";
  for (std::size_t i = 1; i < argv.size(); ++i) line += " " + quote_windows_argument(argv[i]);
  return line;
}

}  // namespace platform
