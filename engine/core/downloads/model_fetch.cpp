// model_fetch.cpp: presence and cache tests first, so a start with the model in place costs no
// network access; the pack is held in memory, hashed before anything is written.
#include "core/downloads/model_fetch.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/downloads/detail/pack_install.hpp"
#include "core/foundation/paths.hpp"
#include "core/net/http_client.hpp"

namespace core::model_fetch {

namespace {

log::Logger& logger() { return log::get("orvel.model"); }


}  // namespace

// Missing, null, false, 0 and "" all give an empty text; other values go through to_text, so a
// numeric version is accepted too.
std::string entry_text(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() || !truthy(*it) ? std::string() : to_text(*it);
}

// Lower case without outer blanks, the form in which digests can be compared as text.
std::string entry_digest(const Json& d, const char* key) { return text::strip(text::lower(entry_text(d, key))); }

// Missing and empty values count as 0. Everything else must be a number or a text that is wholly
// one, and a bad value throws a std::exception, which load_manifest turns into an empty pack.
std::int64_t entry_int(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !truthy(*it)) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Cut towards zero: 12.9 gives 12.
  if (it->is_number_float()) return static_cast<std::int64_t>(std::trunc(it->get<double>()));
  // False has already left as empty above, so only true gets here and gives 1.
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    const std::string s = text::strip(it->get<std::string>());
    std::size_t used = 0;
    const long long v = std::stoll(s, &used);
    // stoll stops at the first character it cannot use: "42MB" gives 42 with 2 of 4 characters
    // used and is refused here. Text without leading digits, or a number too large, already throws
    // inside stoll.
    if (used != s.size()) throw std::invalid_argument("invalid literal for int() with base 10: " + text::repr(s));
    return v;
  }
  throw std::invalid_argument("размер не число");
}

std::vector<std::string> entry_list(const Json& d, const char* key) {
  std::vector<std::string> out;
  auto it = d.find(key);
  if (it == d.end() || !truthy(*it)) return out;
  // A single name given as plain text is refused, not taken as a list of one.
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " не массив");
  for (const auto& v : *it) out.push_back(to_text(v));
  return out;
}

// Twelve characters are enough to tell two digests apart in a message; substr shortens the cut by
// itself when the text is shorter.
std::string digest_mismatch(const std::string& expected, const std::string& got) {
  return "sha256 не совпал (ожидался " + expected.substr(0, 12) + "…, получен " + got.substr(0, 12) + "…)";
}

std::string digest_missing(const std::string& url) {
  // The query and fragment go first, because a slash inside them would otherwise be taken for the
  // last one of the path: "x/m.zip?p=a/b" gives "m.zip". An address ending in a slash leaves no
  // name, and the whole address is shown.
  std::string file = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t slash = file.find_last_of('/'); slash != std::string::npos) file.erase(0, slash + 1);
  if (file.empty()) file = url;
  return "в манифесте нет sha256 для " + file + " — непроверенный файл не устанавливается";
}

ModelPack ModelPack::from_dict(const std::string& name, const Json& d) {
  ModelPack p;
  p.name = name;
  p.version = entry_text(d, "version");
  p.url = entry_text(d, "url");
  p.marker = entry_text(d, "marker");
  p.sha256 = entry_digest(d);
  p.size = entry_int(d, "size");
  p.files = entry_list(d, "files");
  return p;
}

Json ModelResult::as_dict() const {
  Json d = Json::object();
  d["ok"] = ok;
  d["installed"] = installed;
  d["from_cache"] = from_cache;
  d["path"] = path;
  d["version"] = version;
  d["error"] = error;
  return d;
}

// The marker is taken from the argument, then from the pack, then from kModelMarker. ensure_model
// asks with a marker and no pack, before the manifest is known; install_model asks with the pack,
// so its marker and file list decide. A lookup that fails counts as a missing file.
bool is_model_installed(const fs::path& model_dir, const ModelPack* pack, const std::string& marker) {
  std::string m = marker;
  if (m.empty() && pack) m = pack->marker;
  if (m.empty()) m = kModelMarker;
  std::error_code ec;
  if (!fs::is_regular_file(model_dir / core::path_from_utf8(m), ec)) return false;
  if (!pack || pack->files.empty()) return true;
  for (const auto& f : pack->files)
    if (!fs::is_regular_file(model_dir / core::path_from_utf8(f), ec)) return false;
  return true;
}

bool hf_cache_has_model(const std::string& name) {
  fs::path root;
  if (auto hf = process_env("HF_HOME"); hf && !hf->empty())
    root = core::path_from_utf8(*hf) / "hub";
  else
    root = home_dir() / ".cache" / "huggingface" / "hub";
  // Only the needle is rewritten, so a name such as "large_v3" finds a repository spelled with
  // hyphens.
  const std::string needle = text::replace_all(text::lower(name), "_", "-");
  try {
    if (!fs::is_directory(root)) return false;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (!entry.is_directory()) continue;
      const std::string folder = core::path_utf8(entry.path().filename());
      // The prefix itself ends in "--", so the rfind below has a match in every folder that
      // passes.
      if (folder.rfind("models--", 0) != 0) continue;
      // Exact repository match: "models--Systran--faster-whisper-large-v3" has the repository
      // "faster-whisper-large-v3", which the needle "large-v3" ends, but "…-large-v3-turbo" does not.
      const std::string repo = text::lower(folder.substr(folder.rfind("--") + 2));
      // The hyphen in front of the needle keeps the match on a whole part of the name: "base" fits
      // "faster-whisper-base" but not "database".
      if (!(repo == needle || text::ends_with(repo, "-" + needle))) continue;
      const fs::path snapshots = entry.path() / "snapshots";
      if (!fs::is_directory(snapshots)) continue;
      // A repository folder alone proves nothing, as its download may not have finished; one
      // revision must hold the marker file. exists follows links, so a link whose target is gone
      // does not count.
      for (const auto& rev : fs::directory_iterator(snapshots))
        if (fs::exists(rev.path() / kModelMarker)) return true;
    }
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return false;
}

ModelPack load_manifest(const std::string& manifest_url, const std::string& name, double timeout_s, const Opener& opener,
                        runtime_fetch::CancelFlag cancel) {
  if (manifest_url.empty()) return {};
  try {
    const std::string body =
        opener ? opener(manifest_url, timeout_s) : runtime_fetch::get_manifest(manifest_url, timeout_s, "Quillory-model", cancel);
    // Model names are top-level keys of this document, each with an object as its value.
    const Json doc = loads(body, LoadOptions{.skip_bom = true});
    if (doc.is_object())
      if (auto it = doc.find(name); it != doc.end() && it->is_object()) return ModelPack::from_dict(name, *it);
    // A manifest without this model gives a pack that carries only the name; a failed request
    // gives one that is empty throughout. Neither has a URL.
    return ModelPack::from_dict(name, Json::object());
  } catch (const std::exception& e) {
    logger().info("model: манифест не получен: %s", std::string(e.what()));
    return {};
  }
}

ModelResult install_model(const ModelPack& pack, const fs::path& model_dir, const Downloader& downloader,
                          const ProgressCb& on_progress, double timeout_s, runtime_fetch::CancelFlag cancel) {
  ModelResult r;
  if (!pack.valid()) {
    r.error = "пустой/невалидный манифест модели";
    return r;
  }
  // The file check uses the pack's own list, which is stricter than the marker test of
  // ensure_model. Only a folder that passes it is offered for adoption; a refusal leads to a new
  // download.
  if (is_model_installed(model_dir, &pack) && runtime_fetch::adopt_installed(model_dir, pack.size, {pack.version, pack.sha256})) {
    r.ok = r.installed = true;
    r.path = core::path_utf8(model_dir);
    r.version = pack.version;
    return r;
  }
  // The completeness test gets the folder as a parameter because it must judge the unpacked files
  // in staging, not what `model_dir` holds now.
  const auto got = downloads_detail::fetch_and_unpack(
      pack.url, pack.sha256, model_dir, downloader, on_progress, timeout_s,
      {&logger(), "model: загрузка модели не удалась: %s", "model: распаковка не удалась: %s"},
      [&](const fs::path& folder) { return is_model_installed(folder, &pack); }, pack.version, cancel);
  // Asked before ok, since this outcome has a message of its own.
  if (got.incomplete) {
    r.error = "после распаковки нет model.bin / не все файлы на месте";
    return r;
  }
  if (!got.ok) {
    r.error = got.error;
    return r;
  }
  const int count = got.files;
  logger().info("model: модель %s установлена (%s) → %s", pack.name.empty() ? std::string("?") : pack.name,
                core::count_ru(count, "файл", "файла", "файлов"), core::path_utf8(model_dir));
  // `installed` is left false: it tells a model that was already there from one just downloaded.
  r.ok = true;
  r.path = core::path_utf8(model_dir);
  r.version = pack.version;
  return r;
}

ModelResult ensure_model(const std::string& manifest_url, const std::string& name, const fs::path& models_root,
                         const std::string& marker, const ProgressCb& on_progress, const Opener& opener,
                         const Downloader& downloader, double timeout_s, runtime_fetch::CancelFlag cancel) {
  const fs::path model_dir = models_root / core::path_from_utf8(name);
  ModelResult r;
  // With no pack yet, the marker alone decides here. The file list is checked later: if the marker
  // is there but a listed file is missing, install_model downloads the pack again.
  const bool present = is_model_installed(model_dir, nullptr, marker);
  // A folder without the completion record may be an earlier build's cut-short unpack: it is
  // checked against the manifest once; without the manifest it serves as it always did.
  if (present && runtime_fetch::has_completion_record(model_dir)) {
    r.ok = r.installed = true;
    r.path = core::path_utf8(model_dir);
    return r;
  }
  // The cache search looks for kModelMarker, so it can answer only for callers that named no
  // marker of their own. The path stays empty because the model is not under `models_root`.
  if (!present && marker.empty() && hf_cache_has_model(name)) {
    r.ok = r.from_cache = true;
    return r;
  }
  const ModelPack pack = load_manifest(manifest_url, name, runtime_fetch::kManifestTimeoutS, opener, cancel);
  if (!pack.valid()) {
    if (present) {
      r.ok = r.installed = true;
      r.path = core::path_utf8(model_dir);
      return r;
    }
    r.error = "манифест модели недоступен или пуст";
    return r;
  }
  return install_model(pack, model_dir, downloader, on_progress, timeout_s, cancel);
}

}  // namespace core::model_fetch
