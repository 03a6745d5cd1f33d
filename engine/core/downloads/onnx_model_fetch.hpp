// onnx_model_fetch.hpp: candidate ONNX recognition models (onnx_models.json on the mirror)
// downloaded to disk with resume, checked against their SHA-256 and unpacked into
// <dest_root>/<key> through a staging folder, so the folder exists only whole; a marker file
// says the model is in place. An entry without a digest is refused before any download.
//
// Stateless, blocking, on the caller's thread. Never raises: every failure is an
// OnnxFetchResult with a Russian `error`. Logger "orvel.onnx_model"; the manifest request
// sends "Quillory-onnx".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/downloads/runtime_fetch.hpp"

namespace core::onnx_model_fetch {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultMarker = "config.json";
inline constexpr double kPackTimeoutS = 600.0;

struct OnnxPack {
  std::string key;
  std::string model;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<std::string> files;
  std::string marker = kDefaultMarker;

  static OnnxPack from_dict(const std::string& key, const Json& d);
  bool valid() const { return !url.empty() && !model.empty(); }
};

struct OnnxFetchResult {
  bool ok = false;
  bool installed = false;
  std::string path;
  std::string model;
  std::string error;
  Json as_dict() const;
};

bool is_present(const fs::path& model_dir, const OnnxPack& pack);
OnnxPack load_manifest(const std::string& manifest_url, const std::string& key,
                       double timeout_s = runtime_fetch::kManifestTimeoutS, const runtime_fetch::Opener& opener = nullptr);
OnnxFetchResult ensure_onnx_model(const std::string& manifest_url, const std::string& key, const fs::path& dest_root,
                                  const runtime_fetch::ProgressCb& on_progress = nullptr,
                                  const runtime_fetch::Opener& opener = nullptr,
                                  const runtime_fetch::FetchFn& fetch = nullptr, double timeout_s = kPackTimeoutS);

}  // namespace core::onnx_model_fetch
