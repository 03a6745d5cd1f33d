// offline_config.hpp: lays tests/offline_config.toml (every address on the maker's server
// emptied) over a configuration text a test wrote, so the engine it starts resolves no outside
// name. A key the test set in the same section stays as the test wrote it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// `text` (a TOML configuration) with every offline key its sections lack.
inline std::string with_offline(std::string text) {
  std::ifstream in(std::string(QUILLORY_TEST_DATA) + "/../../offline_config.toml");
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      sections.push_back({line, {}});
    } else if (!sections.empty()) {
      const std::string key = line.substr(0, line.find(' '));
      sections.back().second.push_back({key, line});
    }
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [header, keys] : sections) {
    std::size_t at = text.rfind(header + "\n", 0) == 0 ? 0 : text.find("\n" + header + "\n");
    if (at == std::string::npos) {
      text += header + "\n";
      for (const auto& kv : keys) text += kv.second + "\n";
      continue;
    }
    const std::size_t start = text.find('\n', at == 0 ? 0 : at + 1) + 1;
    std::size_t end = text.find("\n[", start - 1);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string body = "\n" + text.substr(start, end - start);
    std::string missing;
    for (const auto& [key, line] : keys)
      if (body.find("\n" + key + " ") == std::string::npos && body.find("\n" + key + "=") == std::string::npos)
        missing += line + "\n";
    text.insert(start, missing);
  }
  return text;
}

}  // namespace testsupport
