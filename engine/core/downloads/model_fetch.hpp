// model_fetch.hpp: the speech model as an unpacked folder before the recogniser loads it:
// present already (its marker file), cached by the model hub, or fetched from the mirror's
// models.json as a zip, checked against its SHA-256 (an entry without one is refused) and
// unpacked path-safely into a staging folder that takes the model folder's place only when
// the model is complete in it: a damaged or interrupted unpack never counts as installed.
//
// Stateless, blocking, on the caller's thread. Never raises: every failure is a ModelResult
// with a Russian `error`. Logger "orvel.model"; the manifest request sends "Quillory-model".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/downloads/runtime_fetch.hpp"

namespace core::model_fetch {

namespace fs = std::filesystem;
using runtime_fetch::Downloader;
using runtime_fetch::Opener;
using runtime_fetch::ProgressCb;

inline constexpr const char* kModelMarker = "model.bin";
inline constexpr double kPackTimeoutS = 600.0;

struct ModelPack {
  std::string name;
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<std::string> files;
  std::string marker;

  static ModelPack from_dict(const std::string& name, const Json& d);
  bool valid() const { return !url.empty(); }
};

struct ModelResult {
  bool ok = false;
  bool installed = false;
  bool from_cache = false;
  std::string path;
  std::string version;
  std::string error;
  Json as_dict() const;
};

bool is_model_installed(const fs::path& model_dir, const ModelPack* pack = nullptr, const std::string& marker = "");
/// The hub cache ($HF_HOME/hub, else ~/.cache/huggingface/hub) holds a "models--…" folder whose
/// repository part (after its last "--"), lower-cased, equals the needle or ends with
/// "-" + needle, with a snapshot holding model.bin.
bool hf_cache_has_model(const std::string& name);
ModelPack load_manifest(const std::string& manifest_url, const std::string& name,
                        double timeout_s = runtime_fetch::kManifestTimeoutS, const Opener& opener = nullptr,
                        runtime_fetch::CancelFlag cancel = nullptr);
/// `cancel` ends the default download early ("загрузка не удалась: загрузка отменена").
ModelResult install_model(const ModelPack& pack, const fs::path& model_dir, const Downloader& downloader = nullptr,
                          const ProgressCb& on_progress = nullptr, double timeout_s = kPackTimeoutS,
                          runtime_fetch::CancelFlag cancel = nullptr);
ModelResult ensure_model(const std::string& manifest_url, const std::string& name, const fs::path& models_root,
                         const std::string& marker = "", const ProgressCb& on_progress = nullptr,
                         const Opener& opener = nullptr, const Downloader& downloader = nullptr,
                         double timeout_s = kPackTimeoutS, runtime_fetch::CancelFlag cancel = nullptr);

/// Entry-field readers shared by the mirrors: text (absent/null/false/0/"" give ""), the
/// lower-cased stripped digest, a whole number, a list of texts. Throw for unreadable values.
std::string entry_text(const Json& d, const char* key);
std::string entry_digest(const Json& d, const char* key = "sha256");
std::int64_t entry_int(const Json& d, const char* key);
std::vector<std::string> entry_list(const Json& d, const char* key);

/// "sha256 не совпал (ожидался <12 hex>…, получен <12 hex>…)".
std::string digest_mismatch(const std::string& expected, const std::string& got);
/// The refusal of an entry without a digest, naming the file of `url` (its last path part):
/// "в манифесте нет sha256 для <file> — непроверенный файл не устанавливается".
std::string digest_missing(const std::string& url);

}  // namespace core::model_fetch
