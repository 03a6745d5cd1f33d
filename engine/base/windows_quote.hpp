// windows_quote.hpp: one argument quoted for the C runtime's command-line parser (and
// CommandLineToArgvW), in UTF-8 or in the UTF-16 of the wide Win32 calls. The rules look at
// ASCII characters only, so both widths quote alike. Pure text, any system; never throws
// except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace core {

/// Unchanged when not empty and holding no blank, tab, line break or quote; otherwise in
/// quotes, a quote written as \" and the backslashes before a quote (or before the closing
/// quote) doubled.
template <typename Char>
std::basic_string<Char> quote_windows_argument(std::basic_string_view<Char> arg) {
  constexpr Char kSpecial[] = {Char(' '), Char('\t'), Char('\n'), Char('\v'), Char('"'), Char(0)};
  if (!arg.empty() && arg.find_first_of(kSpecial) == std::basic_string_view<Char>::npos)
    return std::basic_string<Char>(arg);
  std::basic_string<Char> out(1, Char('"'));
  std::size_t backslashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, Char('\\'));  // so the closing quote stays a quote
  out += Char('"');
  return out;
}

}  // namespace core
