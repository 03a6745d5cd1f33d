// ytdlp_fetch.cpp: manifest, digest check and installation of yt-dlp.exe.
#include "core/downloads/ytdlp_fetch.hpp"

#include <system_error>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/net/http_client.hpp"

namespace core::ytdlp_fetch {

namespace {

// Keeps a local executable in step with a manifest. ensure_ytdlp first checks the file on disk
// against its digest record, then reads the manifest, and downloads only when the version or
// digest record differs from it. The state between calls lives in three files in one folder: the
// executable, its ".sha256" and its ".ver". Failures to fetch the manifest or the body fall back
// to the executable on disk if it passed the check.
log::Logger& logger() { return log::get("orvel.ytdlp"); }

bool regular(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, which
  // ensure_ytdlp relies on outside its try blocks.
  return fs::is_regular_file(p, ec);
}

fs::path exe_of(const fs::path& root) { return root / kExeName; }
fs::path ver_of(const fs::path& root) { return root / (std::string(kExeName) + ".ver"); }
fs::path sha_of(const fs::path& root) { return root / (std::string(kExeName) + ".sha256"); }

// A record that yields no content becomes an empty string, and surrounding whitespace is dropped,
// so a trailing newline does not break the comparisons.
std::string recorded(const fs::path& file) { return text::strip(try_read_file(file).value_or("")); }

}  // namespace

YtdlpPack YtdlpPack::from_dict(const Json& d) {
  YtdlpPack p;
  p.version = model_fetch::entry_text(d, "version");
  p.url = model_fetch::entry_text(d, "url");
  p.sha256 = model_fetch::entry_digest(d);
  p.size = model_fetch::entry_int(d, "size");
  return p;
}

YtdlpPack load_manifest(const std::string& manifest_url, double timeout_s, const runtime_fetch::Opener& opener) {
  if (manifest_url.empty()) return {};
  try {
    const std::string body = opener ? opener(manifest_url, timeout_s) : http::get(manifest_url, timeout_s, kUserAgent);
    const Json doc = loads(body, LoadOptions{.skip_bom = true});
    // A body that is valid JSON but not an object, such as a list, is read as an empty object. A
    // field that makes from_dict throw lands in the catch below and also gives the empty pack.
    return YtdlpPack::from_dict(doc.is_object() ? doc : Json::object());
  } catch (const std::exception& e) {
    logger().info("ytdlp: манифест не получен: %s", std::string(e.what()));
    return {};
  }
}

bool verified_executable(const fs::path& bin_root) {
  const fs::path exe = exe_of(bin_root);
  if (!regular(exe)) return false;
  const std::string digest = text::lower(recorded(sha_of(bin_root)));
  // A missing or cut-short record is rejected here, before the whole executable is hashed.
  if (digest.size() != 64) return false;
  try {
    return runtime_fetch::sha256_of_file(exe) == digest;
  } catch (const std::exception&) {
    return false;
  }
}

YtdlpResult ensure_ytdlp(const std::string& manifest_url, const fs::path& bin_root,
                         const runtime_fetch::ProgressCb& on_progress, const runtime_fetch::Opener& opener,
                         const runtime_fetch::Downloader& downloader, double timeout_s) {
  const fs::path target = exe_of(bin_root);
  const std::string target_text = path_utf8(target);
  // An executable is used only while it hashes to the digest it was installed with.
  const bool present = verified_executable(bin_root);
  auto use_present = [&](std::string version = {}) {
    YtdlpResult r;
    r.ok = true;
    r.installed = true;
    r.path = target_text;
    r.version = std::move(version);
    return r;
  };
  auto failed = [](std::string error) {
    YtdlpResult r;
    r.error = std::move(error);
    return r;
  };

  const YtdlpPack pack = load_manifest(manifest_url, runtime_fetch::kManifestTimeoutS, opener);
  // Without a digest the download could not be checked, so such a manifest counts as unavailable.
  if (!pack.valid() || pack.sha256.empty())
    return present ? use_present() : failed("манифест yt-dlp недоступен и бинаря нет");

  // The regular-file test matters when the manifest has no version: a missing ".ver" also reads as
  // empty and would otherwise match.
  if (present && regular(ver_of(bin_root)) && recorded(ver_of(bin_root)) == pack.version &&
      text::lower(recorded(sha_of(bin_root))) == pack.sha256)
    return use_present(pack.version);

  std::string body;
  try {
    body = downloader ? downloader(pack.url, timeout_s, on_progress)
                      : runtime_fetch::http_get_bytes(pack.url, timeout_s, on_progress);
  } catch (const std::exception& e) {
    logger().info("ytdlp: загрузка не удалась: %s", std::string(e.what()));
    return present ? use_present() : failed(std::string("загрузка не удалась: ") + e.what());
  }
  // The whole body is in memory, so a mismatch is found before the disk is touched.
  const std::string digest = runtime_fetch::sha256_of_bytes(body);
  if (digest != pack.sha256) {
    if (present) return use_present();
    return failed("sha256 не совпал (ожидался " + pack.sha256.substr(0, 12) + "…, получен " + digest.substr(0, 12) +
                  "…)");
  }
  try {
    fs::create_directories(bin_root);
    // Written beside the target first, so a write that fails half-way leaves the old file whole.
    atomic_write(target, body);
    // Where files carry an execute bit the downloader needs it (Windows ignores this).
    fs::permissions(target, fs::perms::owner_exec, fs::perm_options::add);
    // The records follow the executable. If the run stops before this write, the new file does not
    // match the old digest, fails verified_executable, and is fetched again next time.
    atomic_write(sha_of(bin_root), digest);
    atomic_write(ver_of(bin_root), pack.version);
  } catch (const std::exception& e) {
    logger().info("ytdlp: запись бинаря не удалась: %s", std::string(e.what()));
    return failed(std::string("запись не удалась: ") + e.what());
  }
  logger().info("ytdlp: yt-dlp.exe v%s установлен → %s", pack.version.empty() ? std::string("?") : pack.version,
                target_text);
  YtdlpResult r;
  r.ok = true;
  r.installed = false;
  r.path = target_text;
  r.version = pack.version;
  return r;
}

}  // namespace core::ytdlp_fetch
