/*
 * Puts the two diarization models on disk and reports the outcome as a DiarFetchResult.
 * ensure_diar_models answers from the folder alone when both files and a completion record are
 * there; otherwise it reads the manifest and hands the pack to install_diar, which adopts the
 * files in place or has the shared pack steps download and unpack them. A pack without a URL is
 * the signal for "no usable manifest" between these steps.
 */
#include "core/downloads/diar_fetch.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/u8path.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/downloads/detail/pack_install.hpp"
#include "core/net/http_client.hpp"

namespace core::diar_fetch {

namespace {

log::Logger& logger() { return log::get("orvel.diar"); }

// The error_code overload turns a failed lookup into "absent" instead of an exception.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

DiarPack DiarPack::from_dict(const Json& d) {
  DiarPack p;
  // An empty or missing list leaves the two default names of DiarPack in place.
  auto files = model_fetch::entry_list(d, "files");
  if (!files.empty()) p.files = std::move(files);
  p.version = model_fetch::entry_text(d, "version");
  p.url = model_fetch::entry_text(d, "url");
  p.sha256 = model_fetch::entry_digest(d);
  p.size = model_fetch::entry_int(d, "size");
  return p;
}

Json DiarFetchResult::as_dict() const {
  Json d = Json::object();
  d["ok"] = ok;
  d["installed"] = installed;
  d["path"] = path;
  d["version"] = version;
  d["error"] = error;
  return d;
}

bool models_present(const fs::path& diar_dir, const UserModelPaths* cfg) {
  // The user's paths count only as a pair: with one of them empty, the folder decides. With both
  // set there is no fallback, so a missing file there gives false even if the folder holds both
  // models.
  if (cfg && !cfg->segmentation_model.empty() && !cfg->embedding_model.empty())
    return regular(core::path_from_utf8(cfg->segmentation_model)) && regular(core::path_from_utf8(cfg->embedding_model));
  return regular(diar_dir / kSegFile) && regular(diar_dir / kEmbFile);
}

bool models_settled(const fs::path& diar_dir, const UserModelPaths* cfg) {
  // The completion record belongs to the folder, so it is not asked for when the user's own files
  // decide.
  if (cfg && !cfg->segmentation_model.empty() && !cfg->embedding_model.empty()) return models_present(diar_dir, cfg);
  return models_present(diar_dir) && runtime_fetch::has_completion_record(diar_dir);
}

DiarPack load_manifest(const std::string& manifest_url, double timeout_s, const runtime_fetch::Opener& opener) {
  if (manifest_url.empty()) return {};
  try {
    const std::string body = opener ? opener(manifest_url, timeout_s) : http::get(manifest_url, timeout_s, "Quillory-diar");
    const Json doc = loads(body, LoadOptions{.skip_bom = true});
    // Parsing stays inside the try: a size that is no number throws in entry_int and ends as an
    // empty pack, just like a failed request.
    return DiarPack::from_dict(doc.is_object() ? doc : Json::object());
  } catch (const std::exception& e) {
    logger().info("diar: манифест не получен: %s", std::string(e.what()));
    return {};
  }
}

DiarFetchResult install_diar(const DiarPack& pack, const fs::path& diar_dir, const runtime_fetch::Downloader& downloader,
                             const runtime_fetch::ProgressCb& on_progress, double timeout_s) {
  DiarFetchResult r;
  if (!pack.valid()) {
    r.error = "пустой/невалидный манифест моделей диаризации";
    return r;
  }
  // The order matters: adoption is tried only once both files are present, and a refusal falls
  // through to the full download.
  if (models_present(diar_dir) && runtime_fetch::adopt_installed(diar_dir, pack.size, {pack.version, pack.sha256})) {
    r.ok = r.installed = true;
    r.path = core::path_utf8(diar_dir);
    r.version = pack.version;
    return r;
  }
  const auto got = downloads_detail::fetch_and_unpack(
      pack.url, pack.sha256, diar_dir, downloader, on_progress, timeout_s,
      {&logger(), "diar: загрузка моделей не удалась: %s", "diar: распаковка не удалась: %s"},
      [](const fs::path& folder) { return models_present(folder); }, pack.version);
  // Tested before ok, so that this case gets its own text and not got.error.
  if (got.incomplete) {
    r.error = "после распаковки нет обоих файлов моделей диаризации";
    return r;
  }
  if (!got.ok) {
    r.error = got.error;
    return r;
  }
  logger().info("diar: модели диаризации установлены (%s) → %s", core::count_ru(got.files, "файл", "файла", "файлов"),
                core::path_utf8(diar_dir));
  // `installed` stays false after a fresh download; true means the models were already in place.
  r.ok = true;
  r.path = core::path_utf8(diar_dir);
  r.version = pack.version;
  return r;
}

DiarFetchResult ensure_diar_models(const std::string& manifest_url, const fs::path& diar_dir,
                                   const runtime_fetch::ProgressCb& on_progress, const runtime_fetch::Opener& opener,
                                   const runtime_fetch::Downloader& downloader, double timeout_s) {
  DiarFetchResult r;
  const bool present = models_present(diar_dir);
  // Without the completion record the folder is checked against the manifest once (an
  // earlier build's unpack may have been cut short); without the manifest it serves.
  if (present && runtime_fetch::has_completion_record(diar_dir)) {
    // The version stays empty on this path because no manifest has been read.
    r.ok = r.installed = true;
    r.path = core::path_utf8(diar_dir);
    return r;
  }
  const DiarPack pack = load_manifest(manifest_url, runtime_fetch::kManifestTimeoutS, opener);
  if (!pack.valid()) {
    if (present) {
      r.ok = r.installed = true;
      r.path = core::path_utf8(diar_dir);
      return r;
    }
    r.error = "манифест моделей диаризации недоступен или пуст";
    return r;
  }
  return install_diar(pack, diar_dir, downloader, on_progress, timeout_s);
}

}  // namespace core::diar_fetch
