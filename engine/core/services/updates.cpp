// updates.cpp: version components are compared as digit strings (length, then digits), so a
// version of any length compares exactly without big-number arithmetic.
#include "core/services/updates.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/pyval.hpp"
#include "core/net/http_stream.hpp"

namespace core::updates {

namespace {

log::Logger& logger() { return log::get("orvel.updates"); }

/// -1, 0 or 1 for two digit strings without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string http_get(const std::string& url, double timeout_s, const std::atomic<bool>* cancel) {
  // Only the User-Agent is added: curl's default Accept goes.
  http::Stream stream(url, {"Accept:"}, "Quillory-updater", timeout_s, cancel);
  std::string body, block;
  while (stream.next(block)) body += block;
  return body;
}

std::string text_member(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() || !truthy(*it) ? std::string() : to_text(*it);
}

}  // namespace

Json UpdateStatus::as_dict() const {
  Json d = Json::object();
  d["available"] = available;
  d["latest"] = latest;
  d["url"] = url;
  d["notes"] = notes;
  d["error"] = error;
  d["checked"] = checked;
  return d;
}

std::vector<std::string> parse_version(std::string_view version) {
  // The runs are counted first (each is a digit after a non-digit), in a pass the compiler
  // can vectorise: a version of thousands of parts then costs one allocation.
  auto digit = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(version[i] - '0') < 10); };
  std::size_t runs = !version.empty() && digit(0);
  for (std::size_t i = 1; i < version.size(); ++i) runs += digit(i) & (digit(i - 1) ^ 1u);
  std::vector<std::string> parts;
  parts.reserve(std::max<std::size_t>(runs, 1));
  for (std::size_t i = 0; i < version.size();) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < version.size() && version[j] >= '0' && version[j] <= '9') ++j;
    std::size_t first = i;
    while (first + 1 < j && version[first] == '0') ++first;  // "007" is 7
    parts.emplace_back(version.substr(first, j - first));
    i = j;
  }
  if (parts.empty()) parts.emplace_back("0");
  return parts;
}

bool is_newer(std::string_view remote, std::string_view local) {
  auto r = parse_version(remote), l = parse_version(local);
  const std::size_t n = std::max(r.size(), l.size());
  r.resize(n, "0");
  l.resize(n, "0");
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_numbers(r[i], l[i]); c != 0) return c > 0;
  return false;
}

UpdateStatus check(const std::string& manifest_url, const std::string& current_version, double timeout_s,
                   const Opener& opener, const std::atomic<bool>* cancel) {
  UpdateStatus status;
  if (manifest_url.empty()) return status;
  status.checked = true;
  Json manifest;
  try {
    const std::string body = opener ? opener(manifest_url, timeout_s) : http_get(manifest_url, timeout_s, cancel);
    manifest = loads(body);  // strict UTF-8; a byte-order mark is refused
  } catch (const std::exception& e) {
    logger().info("updates: проверка не удалась: %s", std::string(e.what()));
    status.error = e.what();
    return status;
  }
  if (!manifest.is_object()) throw std::invalid_argument("version.json: ожидался объект JSON");
  status.latest = text_member(manifest, "version");
  if (!status.latest.empty() && is_newer(status.latest, current_version)) {
    logger().info("updates: доступна версия %s (текущая %s)", status.latest, current_version);
    status.available = true;
    status.url = text_member(manifest, "url");
    status.notes = text_member(manifest, "notes");
  }
  return status;
}

}  // namespace core::updates
