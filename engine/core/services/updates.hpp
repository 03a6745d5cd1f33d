// updates.hpp: whether a newer version is published (version.json on the maker's server).
// Installs nothing; the result feeds the pages' update banner.
//
// Stateless; `check` blocks its thread for at most the transport's time-outs (it runs on
// "orvel-update-check"). Failures: fetch, decoding and JSON errors come back in
// UpdateStatus.error (one INFO line of "orvel.updates"); a manifest that is JSON but no
// object throws std::invalid_argument.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace core::updates {

inline constexpr double kCheckTimeoutS = 6.0;

struct UpdateStatus {
  bool available = false;
  std::string latest;
  std::string url;
  std::string notes;
  std::string error;
  bool checked = false;
  Json as_dict() const;
};

/// GET transport: (url, time-out) -> body bytes; throws on failure.
using Opener = std::function<std::string(const std::string& url, double timeout_s)>;

/// The digit runs of a version text as numbers of any length, each without leading zeros
/// (kept as decimal text); a text without digits gives {"0"}.
std::vector<std::string> parse_version(std::string_view version);
/// `remote` is strictly newer than `local` (missing components count as 0).
bool is_newer(std::string_view remote, std::string_view local);
/// `cancel`, when set and it turns true, ends the transfer at once (an error status).
UpdateStatus check(const std::string& manifest_url, const std::string& current_version,
                   double timeout_s = kCheckTimeoutS, const Opener& opener = nullptr,
                   const std::atomic<bool>* cancel = nullptr);

}  // namespace core::updates
