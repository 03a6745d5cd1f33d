/*
 * Puts one ONNX model on disk, from manifest entry to usable folder. ensure_onnx_model drives it:
 * load_manifest turns the entry into an OnnxPack, is_present and adopt_installed decide whether
 * the folder on disk will do, and otherwise the zip is downloaded, hashed and unpacked. No state
 * is kept between calls except on disk. The hash is checked before anything is unpacked, and the
 * zip is deleted afterwards whether or not the unpack worked.
 */
#include "core/downloads/onnx_model_fetch.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/downloads/detail/pack_install.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/net/http_client.hpp"

namespace core::onnx_model_fetch {

namespace {

log::Logger& logger() { return log::get("orvel.onnx_model"); }

// A failure to delete is only logged at debug level, since the outcome is already settled by then;
// a file that is not there is no error.
void unlink(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) logger().debug("onnx: не удалить временный пак %s: %s", core::path_utf8(p), ec.message());
}

}  // namespace

OnnxPack OnnxPack::from_dict(const std::string& key, const Json& d) {
  OnnxPack p;
  p.key = key;
  p.model = model_fetch::entry_text(d, "model");
  p.url = model_fetch::entry_text(d, "url");
  p.sha256 = model_fetch::entry_digest(d);
  p.size = model_fetch::entry_int(d, "size");
  // Three shapes give a list of names: an array gives its items, an object its keys, and a string
  // one entry per character, so "ab" becomes "a" and "b". Another truthy value throws, which
  // load_manifest turns into an empty pack.
  if (auto it = d.find("files"); it != d.end() && truthy(*it)) {
    if (it->is_array()) {
      for (const auto& v : *it) p.files.push_back(to_text(v));
    } else if (it->is_object()) {
      for (const auto& [k, _] : it->items()) p.files.push_back(k);
    } else if (it->is_string()) {
      for (char32_t c : text::decode_utf8_replace(it->get<std::string>())) p.files.push_back(text::encode_utf8(c));
    } else {
      throw std::invalid_argument("files не список");
    }
  }
  // An absent or empty marker leaves the default in place, so is_present has a file name to look
  // for.
  const std::string marker = model_fetch::entry_text(d, "marker");
  if (!marker.empty()) p.marker = marker;
  return p;
}

Json OnnxFetchResult::as_dict() const {
  Json d = Json::object();
  d["ok"] = ok;
  d["installed"] = installed;
  d["path"] = path;
  d["model"] = model;
  d["error"] = error;
  return d;
}

bool is_present(const fs::path& model_dir, const OnnxPack& pack) {
  std::error_code ec;
  return fs::is_regular_file(model_dir / core::path_from_utf8(pack.marker.empty() ? kDefaultMarker : pack.marker), ec);
}

OnnxPack load_manifest(const std::string& manifest_url, const std::string& key, double timeout_s,
                       const runtime_fetch::Opener& opener) {
  if (manifest_url.empty()) return {};
  try {
    const std::string body = opener ? opener(manifest_url, timeout_s) : http::get(manifest_url, timeout_s, "Quillory-onnx");
    const Json doc = loads(body, LoadOptions{.skip_bom = true});
    if (doc.is_object())
      if (auto it = doc.find(key); it != doc.end() && it->is_object()) return OnnxPack::from_dict(key, *it);
    return {};
  } catch (const std::exception& e) {
    logger().info("onnx: манифест не получен: %s", std::string(e.what()));
    return {};
  }
}

OnnxFetchResult ensure_onnx_model(const std::string& manifest_url, const std::string& key, const fs::path& dest_root,
                                  const runtime_fetch::ProgressCb& on_progress, const runtime_fetch::Opener& opener,
                                  const runtime_fetch::FetchFn& fetch, double timeout_s) {
  OnnxFetchResult r;
  // The key names a folder and a file: one safe component, never a path.
  const std::string safe_key = runtime_fetch::safe_name_component(key);
  const fs::path model_dir = dest_root / core::path_from_utf8(safe_key);
  // The manifest is searched with the key as given, while the disk uses the cleaned one: "a/b" is
  // looked up as "a/b" but lives in the folder "a_b".
  const OnnxPack pack = load_manifest(manifest_url, key, runtime_fetch::kManifestTimeoutS, opener);
  if (pack.valid() && is_present(model_dir, pack) &&
      runtime_fetch::adopt_installed(model_dir, pack.size, {pack.model, pack.sha256})) {
    r.ok = r.installed = true;
    r.path = core::path_utf8(model_dir);
    r.model = pack.model;
    return r;
  }
  // Without a usable entry the pack's own marker is unknown, so only the default one can show that
  // a model is already there; this lets an installed model work offline.
  if (!pack.valid()) {
    std::error_code ec;
    if (fs::is_regular_file(model_dir / kDefaultMarker, ec)) {
      r.ok = r.installed = true;
      r.path = core::path_utf8(model_dir);
      return r;
    }
    r.error = "манифест onnx-моделей недоступен или нет ключа";
    return r;
  }
  r.model = pack.model;
  // Nothing to check the pack against: never unpacked unchecked.
  if (pack.sha256.empty()) {
    r.error = model_fetch::digest_missing(pack.url);
    return r;
  }
  const fs::path archive = dest_root / core::path_from_utf8("onnx-" + safe_key + ".zip");
  try {
    runtime_fetch::download_to_file(pack.url, archive, on_progress, timeout_s, runtime_fetch::kDefaultRetries, fetch);
  } catch (const std::exception& e) {
    // The partial file is left beside the archive path, so a later call resumes it.
    logger().info("onnx: загрузка пака %s не удалась: %s", key, std::string(e.what()));
    r.error = std::string("загрузка не удалась: ") + e.what();
    return r;
  }
  runtime_fetch::StagedUnpack staged;
  try {
    const std::string got = runtime_fetch::sha256_of_file(archive);
    if (got != pack.sha256) {
      unlink(archive);
      r.error = model_fetch::digest_mismatch(pack.sha256, got);
      return r;
    }
    staged = runtime_fetch::unpack_staged(
        model_dir, [&](const fs::path& into) { return runtime_fetch::extract_zip_file(archive, into); },
        [&](const fs::path& folder) { return is_present(folder, pack); }, {pack.model, pack.sha256});
  } catch (const std::exception& e) {
    logger().info("onnx: распаковка пака %s не удалась: %s", key, std::string(e.what()));
    unlink(archive);
    r.error = std::string("распаковка не удалась: ") + e.what();
    return r;
  }
  unlink(archive);
  if (!staged.complete) {
    r.error = "после распаковки нет файлов модели (маркер отсутствует)";
    return r;
  }
  logger().info("onnx: модель %s (%s) готова → %s", key, pack.model, core::path_utf8(model_dir));
  // installed stays false here: it is true only when the model was there before the call.
  r.ok = true;
  r.path = core::path_utf8(model_dir);
  return r;
}

}  // namespace core::onnx_model_fetch
