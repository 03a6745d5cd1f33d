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
  int files = 0;
  std::string error;
};

/// Downloads `url` into memory, checks `sha256` (when given) and unpacks into `dir`.
PackOutcome fetch_and_unpack(const std::string& url, const std::string& sha256, const std::filesystem::path& dir,
                             const runtime_fetch::Downloader& downloader, const runtime_fetch::ProgressCb& on_progress,
                             double timeout_s, const PackSteps& steps);

/// The in-memory download with the errors of every mirror ("загрузка не удалась: …").
bool download_whole(const std::string& url, const runtime_fetch::Downloader& downloader,
                    const runtime_fetch::ProgressCb& on_progress, double timeout_s, log::Logger& logger,
                    const char* failed_log, std::string& bytes, std::string& error);

}  // namespace core::downloads_detail
