// studio_service_detail.hpp: the studio's fetchers and its diarizer builder, which
// make_studio_jobs puts together; the tests reach them here.
// Threading: the fetchers run on the studio's worker thread. Failures: the fetchers report
// in their results (an exception of the downloaders passes to the queue, which logs it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"
#include "core/studio/studio_jobs.hpp"
#include "core/transcript/diarize.hpp"
#include "main/studio_fetch.hpp"

namespace orvel {

class StudioFetchers {
 public:
  StudioFetchers(std::shared_ptr<core::LiveConfig> live, StudioFolders folders, StudioNet net = {});

  /// The link's media in studio-downloads (the executable provisioned first).
  core::media_fetch::DownloadResult _studio_url_fetcher(const std::string& source,
                                                        const core::studio::FetchProgressCb& on_progress) const;
  /// A usable yt-dlp.exe, or empty text.
  std::string _ensure_ytdlp(const core::studio::FetchProgressCb& on_progress) const;
  /// True when diarization can go ahead with models on disk, or is not wanted.
  bool _studio_diar_fetcher(std::optional<bool> diarize, const core::studio::FetchProgressCb& on_progress) const;

 private:
  std::shared_ptr<core::LiveConfig> live_;
  StudioFolders folders_;
  StudioNet net_;
};

/// The diarizer of the [studio] settings (model paths default to `diar_dir`); loads nothing.
std::shared_ptr<core::diarize::Diarizer> _build_diarizer(const core::StudioCfg& cfg,
                                                        const std::filesystem::path& diar_dir);

}  // namespace orvel
