// pack_install.hpp: the install steps the in-memory mirrors share (download whole, compare the
// digest before anything is written, unpack path-safely). Private to core/downloads.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/log.hpp"
#include "core/downloads/runtime_fetch.hpp"

namespace core::downloads_detail {

struct PackSteps {
  log::Logger* logger;
  const char* download_failed_log;  // "%s" of the error
  const char* unpack_failed_log;    // "%s" of the error
};

struct PackOutcome {
  bool ok = false;
  bool incomplete = false;  // unpacked, but `complete` did not hold: nothing was moved into place
  int files = 0;
  std::string error;
};

/// Downloads `url` into memory, checks it against `sha256` and unpacks it into `dir` through
/// a staging folder, moved into place with its completion record (`version` and the digest)
/// only when `complete` holds there. An empty digest is
/// refused before anything is fetched (model_fetch::digest_missing).
PackOutcome fetch_and_unpack(const std::string& url, const std::string& sha256, const std::filesystem::path& dir,
                             const runtime_fetch::Downloader& downloader, const runtime_fetch::ProgressCb& on_progress,
                             double timeout_s, const PackSteps& steps,
                             const std::function<bool(const std::filesystem::path&)>& complete,
                             const std::string& version, runtime_fetch::CancelFlag cancel = nullptr);

/// The in-memory download with the errors of every mirror ("загрузка не удалась: …");
/// `cancel` reaches the default download only.
bool download_whole(const std::string& url, const runtime_fetch::Downloader& downloader,
                    const runtime_fetch::ProgressCb& on_progress, double timeout_s, log::Logger& logger,
                    const char* failed_log, std::string& bytes, std::string& error,
                    runtime_fetch::CancelFlag cancel = nullptr);

}  // namespace core::downloads_detail
