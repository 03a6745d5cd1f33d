// ytdlp_fetch.hpp: the standalone downloader yt-dlp.exe, fetched on demand from the maker's
// mirror into the data folder's bin/ and kept at the version the manifest ytdlp.json names.
// The executable is run later, so it is written only after its SHA-256 matched the
// manifest's, and that digest is kept beside it (yt-dlp.exe.sha256): a present executable is
// used only while it still hashes to its record.
// Threading: no lock, runs on its caller's thread. Failures: ensure_ytdlp never throws; every
// failure is a YtdlpResult with a Russian `error`, falling back to a verified executable
// that is already present. Logger "orvel.ytdlp".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "core/downloads/runtime_fetch.hpp"

namespace core::ytdlp_fetch {

namespace fs = std::filesystem;

inline constexpr const char* kExeName = "yt-dlp.exe";
inline constexpr const char* kUserAgent = "Quillory-ytdlp";

struct YtdlpPack {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;

  /// Throws for a value that cannot be read (a "size" that is no number).
  static YtdlpPack from_dict(const Json& d);
  bool valid() const { return !url.empty(); }
};

struct YtdlpResult {
  bool ok = false;
  bool installed = false;  // true: the present executable was used, nothing written
  std::string path;
  std::string version;
  std::string error;
};

/// The manifest, or the empty pack on any failure (logged at INFO).
YtdlpPack load_manifest(const std::string& manifest_url, double timeout_s = runtime_fetch::kManifestTimeoutS,
                        const runtime_fetch::Opener& opener = nullptr);

YtdlpResult ensure_ytdlp(const std::string& manifest_url, const fs::path& bin_root,
                         const runtime_fetch::ProgressCb& on_progress = nullptr,
                         const runtime_fetch::Opener& opener = nullptr,
                         const runtime_fetch::Downloader& downloader = nullptr,
                         double timeout_s = runtime_fetch::kDownloadTimeoutS);

/// Whether `bin_root`'s executable hashes to the digest recorded beside it.
bool verified_executable(const fs::path& bin_root);

}  // namespace core::ytdlp_fetch
