/*
 * Turns a manifest entry into one GGUF file in the model folder. ensure_llm_model picks the pack
 * through load_pack and passes it to install_model, which returns early when is_installed accepts
 * the file and otherwise downloads, hashes, writes and records it, in that order. The shared state
 * is the install record: it caches digests by file name, keeps what was installed under each model
 * id, and remembers the default model. When no usable pack comes from the manifest,
 * ensure_llm_model answers from that record instead.
 */
#include "core/downloads/llm_fetch.hpp"

#include <cctype>
#include <fstream>
#include <iterator>

#include "base/fsutil.hpp"
#include "base/plural_ru.hpp"
#include "base/u8path.hpp"
#include "core/downloads/detail/pack_install.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "core/net/http_client.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"

namespace core::llm_fetch {

namespace {

log::Logger& logger() { return log::get("orvel.llm_fetch"); }

// Null stands for both "absent" and "empty", so callers test once. The pointer aims into `d` and
// is valid only as long as `d` is.
const Json* member(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !truthy(*it)) return nullptr;  // null, false, 0 and "" are "empty"
  return &*it;
}

std::string text_member(const Json& d, const char* key) {
  const Json* v = member(d, key);
  return v ? to_text(*v) : std::string();
}

// A failed request, broken JSON and a document that is no object all come back as an empty object,
// so callers only have to look for "models". `cancel` reaches the default transport, not a
// supplied `opener`.
Json read_manifest(const std::string& url, double timeout_s, const Opener& opener, const std::atomic<bool>* cancel = nullptr) {
  if (url.empty()) return Json::object();
  try {
    std::string body = opener ? opener(url, timeout_s) : runtime_fetch::get_manifest(url, timeout_s, "Quillory-llm", cancel);
    Json doc = loads(body, LoadOptions{.skip_bom = true});
    return doc.is_object() ? doc : Json::object();
  } catch (const std::exception& e) {
    logger().info("llm_fetch: манифест не получен: %s", std::string(e.what()));
    return Json::object();
  }
}

}  // namespace

// The steps depend on their order: the folders go first, then the drive, then the dot names are
// refused. "a/C:m.gguf" becomes "C:m.gguf" and then "m.gguf"; "C:.." becomes ".." and is caught
// only because that test comes last. A name ending in a slash gives an empty result.
std::string bare_file_name(const std::string& name) {
  std::string s = name;
  const auto slash = s.find_last_of("/\\");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  // A drive prefix ("C:model.gguf") names another folder.
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) s = s.substr(2);
  if (s == "." || s == "..") return "";
  return s;
}

LlmPack LlmPack::from_dict(const std::string& model_id, const Json& d) {
  LlmPack p;
  p.model_id = model_id;
  p.filename = bare_file_name(text::strip(text_member(d, "filename")));
  if (p.filename.empty()) {
    std::string url = text_member(d, "url");
    // The query is cut before the last slash is looked for, since it may hold slashes itself:
    // "x/m.gguf?p=a/b" gives "m.gguf", not "b".
    if (!url.empty()) p.filename = bare_file_name(url.substr(0, url.find('?')));
  }
  p.version = text_member(d, "version");
  p.label = text_member(d, "label");
  if (p.label.empty()) p.label = model_id;
  p.url = text_member(d, "url");
  // Normalised because it is later compared as plain text with a computed digest.
  p.sha256 = text::lower(text::strip(text_member(d, "sha256")));
  if (const Json* size = member(d, "size")) p.size = to_int(*size);
  // Read with find and not member(), which treats 0 as empty: an explicit 0 must be kept and not
  // turn into the default -1.
  if (auto it = d.find("n_gpu_layers"); it != d.end()) p.n_gpu_layers = to_int(*it);
  return p;
}

std::vector<LlmPack> list_models(const std::string& manifest_url, double timeout_s, const Opener& opener) {
  const Json manifest = read_manifest(manifest_url, timeout_s, opener);
  std::vector<LlmPack> packs;
  auto models = manifest.find("models");
  if (models == manifest.end() || !models->is_object()) return packs;
  for (const auto& [id, entry] : models->items())
    if (entry.is_object()) packs.push_back(LlmPack::from_dict(id, entry));
  return packs;
}

namespace {

namespace fs = std::filesystem;

/// The install record: {"<model id>": {"filename", "size", "sha256"}, "files": {"<file>": {"size", "sha256"}},
/// "default": "<the model id the manifest's default named>"}.
constexpr const char* kDefaultKey = "default";
// Callers get an object in every case, so they can add keys to the result and write it back.
Json read_record(const fs::path& llm_dir) {
  std::error_code ec;
  const fs::path file = llm_dir / kRecordFile;
  if (!fs::is_regular_file(file, ec)) return Json::object();
  try {
    std::ifstream in(file, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json doc = loads(body);
    return doc.is_object() ? doc : Json::object();
  } catch (const std::exception&) {
    return Json::object();  // a damaged record only costs one more hash or download
  }
}

// A failure is only logged: the model file is already on disk by then. What is lost is the cached
// digest or the answer for a start without the manifest.
void write_record(const fs::path& llm_dir, const Json& record) {
  try {
    DumpOptions options;
    options.indent = 2;
    atomic_write(llm_dir / kRecordFile, dumps(record, options));
  } catch (const std::exception& e) {
    logger().info("llm_fetch: запись GGUF не удалась: %s", std::string(e.what()));
  }
}

// Keyed by file name and not by model id, because is_installed knows only the path. A "files"
// value of another type is replaced first, so that the indexing has an object to write into.
void note_file(Json& record, const std::string& filename, std::int64_t size, const std::string& sha256) {
  if (!record.contains("files") || !record["files"].is_object()) record["files"] = Json::object();
  record["files"][filename] = Json{{"size", size}, {"sha256", sha256}};
}

}  // namespace

bool is_installed(const std::filesystem::path& path, const LlmPack* pack) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // Without an expected size there is nothing to compare, so presence is enough.
  if (!pack || pack->size == 0) return true;
  const auto size = fs::file_size(path, ec);
  if (ec) return false;
  // An equal size is accepted without hashing, which keeps the usual start cheap even for a large
  // file.
  if (static_cast<std::int64_t>(size) == pack->size) return true;
  if (pack->sha256.empty()) return false;
  // Another size: the digest decides, computed once per file and size.
  Json record = read_record(path.parent_path());
  const std::string name = core::path_utf8(path.filename());
  std::string digest;
  // A cached digest counts only for the size it was computed at. An entry without a size reads as
  // -1, which matches no real file, so the file is hashed again.
  if (auto files = record.find("files"); files != record.end() && files->is_object())
    if (auto it = files->find(name); it != files->end() && it->is_object() && it->value("size", -1LL) == static_cast<long long>(size))
      digest = it->value("sha256", "");
  if (digest.empty()) {
    try {
      digest = runtime_fetch::sha256_of_file(path);
    } catch (const std::exception&) {
      return false;
    }
    // Stored before the comparison, so a file with the wrong digest is not hashed again on the
    // next call either.
    note_file(record, name, static_cast<std::int64_t>(size), digest);
    write_record(path.parent_path(), record);
  }
  return digest == pack->sha256;
}

LlmPack load_pack(const std::string& manifest_url, const std::string& model_id, const Opener& opener,
                  const std::atomic<bool>* cancel) {
  const Json manifest = read_manifest(manifest_url, kManifestTimeoutS, opener, cancel);
  auto models = manifest.find("models");
  if (models == manifest.end() || !models->is_object() || models->empty()) return {};
  std::string chosen = model_id;
  if (chosen.empty())
    if (auto d = manifest.find("default"); d != manifest.end() && truthy(*d)) chosen = to_text(*d);
  // An unlisted id goes to the first model, not to the default. With models a and b and default b:
  // an empty id gives b, "a" gives a, "x" gives a. The emptiness test above is what makes begin()
  // usable here.
  if (chosen.empty() || !models->contains(chosen)) chosen = models->begin().key();
  // The document is const, so indexing cannot add a key and needs one that exists; the fallback
  // above guarantees that.
  const Json& entry = (*models)[chosen];
  if (!entry.is_object()) return {};
  // A malformed number costs only this pack: the empty result sends ensure_llm_model to the
  // install record.
  try {
    return LlmPack::from_dict(chosen, entry);
  } catch (const std::exception&) {
    return {};
  }
}

LlmFetchResult install_model(const LlmPack& pack, const fs::path& llm_dir, const Downloader& downloader,
                             const ProgressCb& on_progress, double timeout_s, const std::atomic<bool>* cancel) {
  LlmFetchResult r;
  if (!pack.valid()) {
    r.error = "пустой/невалидный манифест LLM";
    return r;
  }
  const fs::path target = llm_dir / core::path_from_utf8(pack.filename);
  // Shared by both successes. `installed` is true when the file was already there and false after
  // a download.
  auto fill = [&](bool installed) {
    r.ok = true;
    r.installed = installed;
    r.path = core::path_utf8(target);
    r.model_id = pack.model_id;
    r.label = pack.label;
    r.version = pack.version;
  };
  if (is_installed(target, &pack)) {
    fill(true);
    return r;
  }
  // Nothing to check the download against: a model is never installed unchecked.
  if (pack.sha256.empty()) {
    r.error = model_fetch::digest_missing(pack.url);
    return r;
  }
  std::string bytes;
  // download_whole writes its message straight into r.error, so a plain return is enough.
  if (!downloads_detail::download_whole(pack.url, downloader, on_progress, timeout_s, logger(),
                                        "llm_fetch: загрузка GGUF не удалась: %s", bytes, r.error, cancel))
    return r;
  // Hashed while still in memory, so a mismatch leaves an existing file at the target untouched.
  const std::string digest = runtime_fetch::sha256_of_bytes(bytes);
  if (digest != pack.sha256) {
    r.error = model_fetch::digest_mismatch(pack.sha256, digest);
    return r;
  }
  try {
    fs::create_directories(llm_dir);
    atomic_write(target, bytes);
  } catch (const std::exception& e) {
    logger().info("llm_fetch: запись GGUF не удалась: %s", std::string(e.what()));
    r.error = std::string("запись не удалась: ") + e.what();
    return r;
  }
  // Read afresh so that entries of other models survive. The size noted is that of the bytes
  // received, not the manifest's: if the manifest says 1000 and the verified file has 990, the
  // next is_installed finds the digest under 990 and accepts the file without hashing or
  // downloading.
  Json record = read_record(llm_dir);
  record[pack.model_id] = Json{{"filename", pack.filename}, {"size", static_cast<std::int64_t>(bytes.size())}, {"sha256", digest}};
  note_file(record, pack.filename, static_cast<std::int64_t>(bytes.size()), digest);
  // Written after the file: if the process stops in between, the record lacks the new model, and
  // the next call judges the file by size or digest.
  write_record(llm_dir, record);
  logger().info("llm_fetch: модель %s установлена (%s) → %s", pack.model_id,
                core::count_ru(static_cast<double>(bytes.size()), "байт", "байта", "байт"),
                core::path_utf8(target));
  fill(false);
  return r;
}

LlmFetchResult ensure_llm_model(const std::string& manifest_url, const std::string& model_id, const fs::path& llm_root,
                                const ProgressCb& on_progress, const Opener& opener, const Downloader& downloader,
                                double timeout_s, const std::atomic<bool>* cancel) {
  const LlmPack pack = load_pack(manifest_url, model_id, opener, cancel);
  if (pack.valid()) {
    LlmFetchResult r = install_model(pack, llm_root, downloader, on_progress, timeout_s, cancel);
    if (r.ok && model_id.empty()) {
      // Which model the manifest's default named, for a start without the manifest.
      Json record = read_record(llm_root);
      // Compared first, so that a start with an unchanged default does not rewrite the record.
      if (record.value(kDefaultKey, "") != pack.model_id) {
        record[kDefaultKey] = pack.model_id;
        write_record(llm_root, record);
      }
    }
    return r;
  }
  LlmFetchResult r;
  // No manifest: an earlier install of the same model still serves, if its file is intact.
  // An empty id means the model the manifest's default named then.
  const Json record = read_record(llm_root);
  std::string id = model_id;
  if (id.empty())
    if (auto it = record.find(kDefaultKey); it != record.end() && it->is_string()) id = it->get<std::string>();
  if (!id.empty())
    if (auto it = record.find(id); it != record.end() && it->is_object()) {
      // The name from the record is reduced like one from the manifest. An empty result is refused
      // below, as it would name the folder itself.
      const std::string filename = bare_file_name(it->value("filename", ""));
      const fs::path target = llm_root / core::path_from_utf8(filename);
      std::error_code ec;
      if (!filename.empty() && fs::is_regular_file(target, ec) &&
          static_cast<long long>(fs::file_size(target, ec)) == it->value("size", -1LL)) {
        // The record holds no label or version, so the id serves as the label and the version
        // stays empty.
        r.ok = r.installed = true;
        r.path = core::path_utf8(target);
        r.model_id = id;
        r.label = id;
        return r;
      }
    }
  r.error = "манифест LLM недоступен или пуст";
  return r;
}

}  // namespace core::llm_fetch
