#include "platform/cmdline.hpp"

namespace platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // so the closing quote stays a quote
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("пустая команда");
  const std::string& program = argv[0];
  if (program.empty() || program.find_first_of(std::string_view("\"\0", 2)) != std::string::npos)
    throw std::invalid_argument("недопустимое имя программы: " + program);
  std::string line = "\"" + program + "\"";
  for (std::size_t i = 1; i < argv.size(); ++i) line += " " + quote_windows_argument(argv[i]);
  return line;
}

}  // namespace platform
