// studio_fetch.hpp: where the studio's fetchers put what they fetch, and the network seams
// they fetch through. Records only; the fetchers themselves are in
// detail/studio_service_detail.hpp.
#pragma once

#include <filesystem>

#include "core/downloads/runtime_fetch.hpp"
#include "core/studio/media_fetch.hpp"

namespace orvel {

/// The folders the studio's fetchers use, all under the data folder.
struct StudioFolders {
  std::filesystem::path bin;        // yt-dlp.exe and its records
  std::filesystem::path downloads;  // studio-downloads
  std::filesystem::path diar;       // models/diar
  static StudioFolders under(const std::filesystem::path& data_dir);
};

/// The network seams of the fetchers (none: the real downloads).
struct StudioNet {
  core::runtime_fetch::Opener opener;
  core::runtime_fetch::Downloader downloader;
  core::media_fetch::Runner runner;
  core::media_fetch::Resolver resolver;  // null: the system's
};

}  // namespace orvel
