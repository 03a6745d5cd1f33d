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

}  // namespace cmdline_cases
