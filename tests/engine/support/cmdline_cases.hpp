// cmdline_cases.hpp: arguments and their quoted form on a Windows command line. Linux checks
// the quoting text; under Wine a child program reads each one back through the C runtime.
#pragma once

#include <string>
#include <vector>

namespace cmdline_cases {

struct Case {
  std::string arg;
  std::string quoted;
};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"a\"b", "\"a\\\"b\""},
      {"\"", "\"\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                          // no blank: backslashes stay literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},              // doubled before the closing quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                  // two backslashes then a quote
      {"\\\\server\\share", "\\\\server\\share"},
      {"a\\b c", "\"a\\b c\""},                            // a backslash before a letter is literal
      {"привет мир", "\"привет мир\""},
      {"--flag=\"x y\"", "\"--flag=\\\"x y\\\"\""},
      {"& | < > ^ %PATH%", "\"& | < > ^ %PATH%\""},        // no shell: nothing else is special
  };
  return table;
}

/// What the child programs print for arguments: each one followed by a NUL byte.
inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

}  // namespace cmdline_cases
