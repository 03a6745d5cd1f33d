// offline_config.hpp: the configuration every engine a benchmark starts is given. Every
// address on the maker's server is emptied (model mirrors, update and runtime manifests,
// report addresses), so no run resolves an outside name; a benchmark adds its own keys.
#pragma once

#include <map>
#include <string>

namespace bench {

/// Section → key → the value's TOML text.
using ConfigSections = std::map<std::string, std::map<std::string, std::string>>;

inline ConfigSections offline_sections() {
  const std::string none = "\"\"";
  return {
      {"asr", {{"model_mirror_url", none}}},
      {"llm", {{"llm_mirror_url", none}}},
      {"studio", {{"diar_mirror_url", none}, {"ytdlp_mirror_url", none}}},
      {"update", {{"manifest_url", none}}},
      {"runtime", {{"manifest_url", none}}},
      {"feedback", {{"report_url", none}}},
      {"eval", {{"report_url", none}}},
      {"contribute", {{"report_url", none}}},
      {"analytics", {{"report_url", none}}},
  };
}

/// The offline sections with `extra` merged in (a key of `extra` replaces the offline one,
/// so a benchmark can point a service at its own loopback server), as TOML text.
inline std::string offline_config(const ConfigSections& extra = {}) {
  ConfigSections all = offline_sections();
  for (const auto& [section, keys] : extra)
    for (const auto& [key, value] : keys) all[section][key] = value;
  std::string out;
  for (const auto& [section, keys] : all) {
    out += "[" + section + "]\n";
    for (const auto& [key, value] : keys) out += key + " = " + value + "\n";
  }
  return out;
}

}  // namespace bench
