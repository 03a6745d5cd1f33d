// diar_fetch.hpp: the two diarization models (segmentation.onnx, embedding.onnx) in the
// diarization models folder, fetched on demand from the mirror's diar_models.json as one zip,
// checked against its SHA-256 (an entry without one is refused) and unpacked through a
// staging folder that takes the folder's place only with both models in it.
//
// Stateless, blocking, on the caller's thread. Never raises: every failure is a
// DiarFetchResult with a Russian `error`. Logger "orvel.diar"; the manifest request sends
// "Quillory-diar".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/downloads/runtime_fetch.hpp"

namespace core::diar_fetch {

namespace fs = std::filesystem;

inline constexpr const char* kSegFile = "segmentation.onnx";
inline constexpr const char* kEmbFile = "embedding.onnx";
inline constexpr double kPackTimeoutS = 600.0;

struct DiarPack {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<std::string> files{kSegFile, kEmbFile};

  static DiarPack from_dict(const Json& d);
  bool valid() const { return !url.empty(); }
};

struct DiarFetchResult {
  bool ok = false;
  bool installed = false;
  std::string path;
  std::string version;
  std::string error;
  Json as_dict() const;
};

/// The user's own model paths from [studio] (both empty: the canonical files decide).
struct UserModelPaths {
  std::string segmentation_model;
  std::string embedding_model;
};

bool models_present(const fs::path& diar_dir, const UserModelPaths* cfg = nullptr);
/// Nothing left to fetch or check: the user's own model files are there, or the folder's
/// models with the completion record of their install. A folder without it (an earlier
/// build's install) goes through ensure_diar_models once.
bool models_settled(const fs::path& diar_dir, const UserModelPaths* cfg = nullptr);
DiarPack load_manifest(const std::string& manifest_url, double timeout_s = runtime_fetch::kManifestTimeoutS,
                       const runtime_fetch::Opener& opener = nullptr);
DiarFetchResult install_diar(const DiarPack& pack, const fs::path& diar_dir, const runtime_fetch::Downloader& downloader = nullptr,
                             const runtime_fetch::ProgressCb& on_progress = nullptr, double timeout_s = kPackTimeoutS);
DiarFetchResult ensure_diar_models(const std::string& manifest_url, const fs::path& diar_dir,
                                   const runtime_fetch::ProgressCb& on_progress = nullptr,
                                   const runtime_fetch::Opener& opener = nullptr,
                                   const runtime_fetch::Downloader& downloader = nullptr, double timeout_s = kPackTimeoutS);

}  // namespace core::diar_fetch
