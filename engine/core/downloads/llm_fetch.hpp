// llm_fetch.hpp: the GGUF language model from the mirror's llm_models.json: the listed
// models, whether one's file is in place, and its download into models/llm (into memory,
// digest checked, written to a fresh temporary file beside it and renamed in one step).
//
// Threading: no state but the small install record beside the models (written atomically);
// any thread. Failure: `list_models` gives an empty list for a manifest that cannot be fetched
// or parsed (logged at INFO), but an entry whose `size` or `n_gpu_layers` is no whole number
// throws PyValueError to the caller; `is_installed`, `install_model` and `ensure_llm_model`
// never throw.
#pragma once

#include <atomic>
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

/// True when `path` is a regular file and, for a pack with a non-zero size, has exactly that
/// size, or has the pack's digest (a file of another size is hashed at most once; the digest
/// is kept in the install record beside it).
bool is_installed(const std::filesystem::path& path, const LlmPack* pack = nullptr);

inline constexpr double kModelTimeoutS = 1800.0;
/// The install record in the model folder: model id -> file, size, digest.
inline constexpr const char* kRecordFile = "installed.json";

struct LlmFetchResult {
  bool ok = false;
  bool installed = false;
  std::string path;
  std::string model_id;
  std::string label;
  std::string version;
  std::string error;
};

using ProgressCb = std::function<void(std::int64_t received, std::int64_t total)>;
using Downloader = std::function<std::string(const std::string& url, double timeout_s, const ProgressCb& on_progress)>;

/// The pack for `model_id` (empty: the manifest's default; unlisted: the first model).
LlmPack load_pack(const std::string& manifest_url, const std::string& model_id = "", const Opener& opener = nullptr,
                  const std::atomic<bool>* cancel = nullptr);
/// `cancel`, once set, ends the default download ("загрузка не удалась: загрузка отменена").
LlmFetchResult install_model(const LlmPack& pack, const std::filesystem::path& llm_dir, const Downloader& downloader = nullptr,
                             const ProgressCb& on_progress = nullptr, double timeout_s = kModelTimeoutS,
                             const std::atomic<bool>* cancel = nullptr);
/// The model of `model_id` in `llm_root`. Without a readable manifest, the file an earlier
/// install placed for the same id is used, while its size is the one verified then; for an
/// empty id, the file of the model the manifest's default named at that install.
LlmFetchResult ensure_llm_model(const std::string& manifest_url, const std::string& model_id,
                                const std::filesystem::path& llm_root, const ProgressCb& on_progress = nullptr,
                                const Opener& opener = nullptr, const Downloader& downloader = nullptr,
                                double timeout_s = kModelTimeoutS, const std::atomic<bool>* cancel = nullptr);

}  // namespace core::llm_fetch
