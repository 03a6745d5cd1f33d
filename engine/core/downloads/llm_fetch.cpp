#include "core/downloads/llm_fetch.hpp"

#include <cctype>

#include "core/net/http_client.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"

namespace core::llm_fetch {

namespace {

log::Logger& logger() { return log::get("orvel.llm_fetch"); }

const Json* member(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !truthy(*it)) return nullptr;  // null, false, 0 and "" are "empty"
  return &*it;
}

std::string text_member(const Json& d, const char* key) {
  const Json* v = member(d, key);
  return v ? to_text(*v) : std::string();
}

Json read_manifest(const std::string& url, double timeout_s, const Opener& opener) {
  if (url.empty()) return Json::object();
  try {
    std::string body = opener ? opener(url, timeout_s) : http::get(url, timeout_s, "Quillory-llm");
    Json doc = loads(body, LoadOptions{.skip_bom = true});
    return doc.is_object() ? doc : Json::object();
  } catch (const std::exception& e) {
    logger().info("llm_fetch: манифест не получен: %s", std::string(e.what()));
    return Json::object();
  }
}

}  // namespace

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
    if (!url.empty()) p.filename = bare_file_name(url.substr(0, url.find('?')));
  }
  p.version = text_member(d, "version");
  p.label = text_member(d, "label");
  if (p.label.empty()) p.label = model_id;
  p.url = text_member(d, "url");
  p.sha256 = text::lower(text::strip(text_member(d, "sha256")));
  if (const Json* size = member(d, "size")) p.size = to_int(*size);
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

bool is_installed(const std::filesystem::path& path, const LlmPack* pack) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  if (!pack || pack->size == 0) return true;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && static_cast<std::int64_t>(size) == pack->size;
}

}  // namespace core::llm_fetch
