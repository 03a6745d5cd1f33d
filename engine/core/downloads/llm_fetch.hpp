// llm_fetch.hpp: the language-model mirror's manifest (llm_models.json) as the model choice
// of the windows reads it: the listed GGUF models and whether each one's file is in place.
// (Downloading and placing a model is not part of this module yet.)
//
// Threading: stateless; any thread. Failure: `list_models` gives an empty list for a
// manifest that cannot be fetched or parsed (logged at INFO), but an entry whose `size` or
// `n_gpu_layers` is no whole number throws PyValueError to the caller; `is_installed` never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace core::llm_fetch {

/// GET transport: (address, time-out in seconds) → the raw body; throws on failure.
using Opener = std::function<std::string(const std::string& url, double timeout_s)>;

inline constexpr double kManifestTimeoutS = 10.0;

struct LlmPack {
  std::string model_id;
  std::string version;
  std::string label;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;  // bytes; 0 when the manifest gives none
  std::string filename;   // a bare file name (see bare_file_name), or empty
  std::int64_t n_gpu_layers = -1;

  /// One manifest entry; `label` falls back to the id, `filename` to the URL's last part.
  static LlmPack from_dict(const std::string& model_id, const Json& d);
  bool valid() const { return !url.empty() && !filename.empty(); }
};

/// The last path component of `name` (after the last "/" or "\" and any drive prefix); empty
/// when that is "." or "..", so a manifest can never point outside the model folder.
std::string bare_file_name(const std::string& name);

/// Every entry of the manifest's `models` whose value is an object, in document order. An
/// empty URL gives an empty list without any request. `opener` none: HTTP GET with the
/// User-Agent "Quillory-llm".
std::vector<LlmPack> list_models(const std::string& manifest_url, double timeout_s = kManifestTimeoutS,
                                 const Opener& opener = nullptr);

/// True when `path` is a regular file and, for a pack with a non-zero size, has exactly that size.
bool is_installed(const std::filesystem::path& path, const LlmPack* pack = nullptr);

}  // namespace core::llm_fetch
