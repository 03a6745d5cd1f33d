/*
 * Finds, downloads, verifies and installs a newer release. check reads the JSON feed and stores
 * its result in found_; download_and_install works from that record, so it refuses until a check
 * has found something. A download passes through a fixed chain of fetch, signature, signed
 * version, write to disk and installer, and the first failure ends it with an error text. Workers
 * share found_ and busy_ under lock_. https_fetch supplies the network side, and version_newer the
 * release order used in both steps.
 */
#include "app/updater.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include "app/minisign.hpp"
#include "app/window_table.hpp"
#include "base/u8path.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

struct Transfer {
  std::string body;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
  std::uint64_t total = 0;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;  // no package is this large
};

// libcurl treats a return value other than size * n as a write error and stops the transfer, so
// returning 0 is how a body above kMaxBytes (1 << 30 = 1073741824 bytes) is cut off. The chunk is
// appended before the report, so the received count includes it.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > Transfer::kMaxBytes) return 0;
  t->body.append(data, size * n);
  if (t->progress && *t->progress) (*t->progress)(t->body.size(), t->total);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl's header data is not null-terminated, so it is copied into a string before strtoull
  // reads it. The name with its colon is 15 characters: "Content-Length: 1234" is parsed from
  // offset 15 and gives 1234. After a redirect, a later header overwrites the earlier total.
  std::string line(data, size * n);
  if (line.size() > 15 && (line.rfind("Content-Length:", 0) == 0 || line.rfind("content-length:", 0) == 0))
    t->total = std::strtoull(line.c_str() + 15, nullptr, 10);
  return size * n;
}

}  // namespace

UpdateSettings build_update_settings() {
  UpdateSettings s;
#ifdef QUILLORY_UPDATE_HOST
  if (std::string host = QUILLORY_UPDATE_HOST; !host.empty()) s.endpoint = "https://" + host + "/updater/latest.json";
#endif
#ifdef QUILLORY_UPDATE_PUBKEY
  s.public_key = QUILLORY_UPDATE_PUBKEY;
#endif
#ifdef _WIN32
  s.platform = "windows-x86_64";
#else
  s.platform = "linux-x86_64";
#endif
  s.current_version = kShellVersion;
  return s;
}

Fetch https_fetch(std::optional<std::string> ca_file) {
  return [ca_file](const std::string& url, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    FetchResult r;
    if (!is_https(url)) {
      r.error = "обновления принимаются только по https: " + url;
      return r;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      r.error = "libcurl не запустился";
      return r;
    }
    Transfer t;
    t.progress = &progress;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, this ends a transfer that stays under 1 byte per second for
    // 60 seconds. Total time has no cap, so a slow but moving download goes on.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quillory-updater");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      r.error = std::string("загрузка не удалась: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    } else if (status != 200) {
      r.error = "сервер обновлений ответил " + std::to_string(status);
    } else {
      r.ok = true;
      r.body = std::move(t.body);
    }
    return r;
  };
}

std::optional<std::string> check_signed_version(const std::optional<std::string>& signed_as, const std::string& offered,
                                                const std::string& running) {
  if (!signed_as) return "в подписи обновления нет версии";
  auto bare = [](std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    return v;
  };
  // The comparison is textual apart from a leading v: "v1.2.0" matches "1.2.0", but "1.2" does not
  // match "1.2.0".
  if (bare(*signed_as) != bare(offered))
    return "подписана версия " + *signed_as + ", а предложена " + offered + " — обновление отклонено";
  // Measured from the signed version, so a correctly signed package of 0.5.0 is refused when 0.5.0
  // is already running.
  if (!version_newer(*signed_as, running))
    return "подписанная версия " + *signed_as + " не новее установленной " + running + " — обновление отклонено";
  return std::nullopt;
}

namespace {

/// -1, 0 or 1 for two runs of digits as numbers of any length.
int _compare_numbers(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  // With leading zeros gone, the longer run is the larger number and equal lengths compare as
  // text: "010" against "9" becomes "10" against "9" and gives 1. Nothing is converted to an
  // integer, so long runs cannot overflow.
  a = bare(a);
  b = bare(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

// Empty parts are kept, so "1..2" gives three parts and an empty text gives one empty part. The
// views point into the text behind s, which must outlive them.
std::vector<std::string_view> _split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

bool _all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

/// The release order: the numbers first, as many as either has (a missing one is 0, so
/// 1.2.0.1 is above 1.2.0); at equal numbers a pre-release ("-rc1") is below its release, and
/// two pre-releases compare by their dot-separated parts (numbers as numbers, below words;
/// more parts above fewer). Build data after "+" does not count.
int _compare_versions(const std::string& a_text, const std::string& b_text) {
  auto split_version = [](const std::string& v) {
    std::string bare = v;
    if (!bare.empty() && (bare[0] == 'v' || bare[0] == 'V')) bare.erase(0, 1);
    // Build data goes first, so a dash inside it, as in "1.2.0+a-b", does not start a pre-release.
    bare = bare.substr(0, bare.find('+'));
    // The npos check below matters: npos + 1 wraps to 0, and a version without a dash would
    // otherwise become its own pre-release.
    const std::size_t dash = bare.find('-');
    return std::pair<std::string, std::string>{bare.substr(0, dash),
                                               dash == std::string::npos ? std::string() : bare.substr(dash + 1)};
  };
  const auto [a_core, a_pre] = split_version(a_text);
  const auto [b_core, b_pre] = split_version(b_text);
  std::vector<std::string_view> a = _split(a_core, '.'), b = _split(b_core, '.');
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    auto number = [](const std::vector<std::string_view>& parts, std::size_t i) {
      if (i >= parts.size()) return std::string_view("0");
      const std::string_view p = parts[i];
      // Only the leading digits of a part count: "3beta" reads as 3, and a part with none comes
      // back empty and is compared as 0.
      return p.substr(0, std::min(p.size(), p.find_first_not_of("0123456789")));
    };
    const std::string_view x = number(a, i), y = number(b, i);
    if (int c = _compare_numbers(x.empty() ? "0" : x, y.empty() ? "0" : y); c != 0) return c;
  }
  if (a_pre.empty() != b_pre.empty()) return a_pre.empty() ? 1 : -1;
  const std::vector<std::string_view> x = _split(a_pre, '.'), y = _split(b_pre, '.');
  // The first differing part decides: "alpha.1" against "alpha.beta" gives -1, since a number
  // sorts below a word. If all shared parts are equal, the length check after the loop puts "rc"
  // below "rc.1".
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool xn = _all_digits(x[i]), yn = _all_digits(y[i]);
    int c = 0;
    if (xn && yn) c = _compare_numbers(x[i], y[i]);
    else if (xn != yn) c = xn ? -1 : 1;
    else c = x[i].compare(y[i]) < 0 ? -1 : (x[i].compare(y[i]) > 0 ? 1 : 0);
    if (c != 0) return c;
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

}  // namespace

bool version_newer(const std::string& a, const std::string& b) { return _compare_versions(a, b) > 0; }

Updater::Updater(UpdateSettings settings, Fetch fetch, Installer install, fs::path work_dir)
    : settings_(std::move(settings)), fetch_(std::move(fetch)), install_(std::move(install)), work_dir_(std::move(work_dir)) {}

Updater::~Updater() {
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock but joined without it, because a running worker
    // takes lock_ itself and would otherwise never finish.
    std::lock_guard lock(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// Callers must not hold lock_ here, since std::mutex is not recursive. The thread is kept for the
// destructor to join, so the members stay valid while the work uses them.
void Updater::start(std::function<void()> work) {
  std::lock_guard lock(lock_);
  threads_.emplace_back(std::move(work));
}

void Updater::check(std::function<void(std::optional<std::string>, Json)> done) {
  start([this, done] {
    if (settings_.endpoint.empty()) return done("адрес обновлений не задан в этой сборке", nullptr);
    if (!is_https(settings_.endpoint)) return done("обновления принимаются только по https", nullptr);
    const FetchResult r = fetch_(settings_.endpoint, {});
    if (!r.ok) return done(r.error, nullptr);
    const Json feed = Json::parse(r.body, nullptr, false);
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
      return done("лента обновлений повреждена", nullptr);
    const std::string version = feed["version"];
    if (!version_newer(version, settings_.current_version)) return done(std::nullopt, nullptr);
    const Json platforms = feed.value("platforms", Json::object());
    if (!platforms.is_object() || !platforms.contains(settings_.platform) || !platforms[settings_.platform].is_object())
      return done(std::nullopt, nullptr);  // nothing for this system
    const Json entry = platforms[settings_.platform];
    Found f;
    f.version = version;
    f.notes = feed.value("notes", "");
    f.date = feed.value("pub_date", "");
    f.url = entry.value("url", "");
    f.signature = entry.value("signature", "");
    if (!is_https(f.url)) return done("обновления принимаются только по https", nullptr);
    if (f.signature.empty()) return done("у обновления нет подписи", nullptr);
    {
      std::lock_guard lock(lock_);
      found_ = f;
    }
    done(std::nullopt, Json{{"version", f.version}, {"notes", f.notes}, {"date", f.date}});
  });
}

void Updater::download_and_install(std::function<void(Json)> progress, std::function<void(std::optional<std::string>)> done) {
  std::optional<Found> found;
  {
    std::lock_guard lock(lock_);
    if (busy_) return done("обновление уже загружается");
    found = found_;
    if (found) busy_ = true;
  }
  if (!found) return done("сначала нужно найти обновление");
  // f is a copy, so a check that replaces found_ meanwhile does not change the package being
  // downloaded.
  start([this, progress, done, f = *found] {
    // The worker's returns go through finish, which clears busy_ before calling done, so a retry
    // from that callback is not turned away as busy.
    auto finish = [this, &done](std::optional<std::string> error) {
      {
        std::lock_guard lock(lock_);
        busy_ = false;
      }
      done(std::move(error));
    };
    auto key = parse_minisign_key(settings_.public_key);
    if (settings_.public_key.empty()) return finish("ключ проверки обновлений не задан в этой сборке");
    if (auto* e = std::get_if<std::string>(&key)) return finish(*e);
    bool started = false;
    std::uint64_t seen = 0;
    // The fetch reports running totals while the page gets increments: 1000 then 1500 received
    // become chunks of 1000 and 500.
    const FetchResult r = fetch_(f.url, [&](std::uint64_t received, std::uint64_t total) {
      if (!started) {
        started = true;
        progress(Json{{"event", "started"}, {"total", total}});
      }
      progress(Json{{"event", "progress"}, {"chunk", received - seen}});
      seen = received;
    });
    if (!r.ok) return finish(r.error);
    if (!started) progress(Json{{"event", "started"}, {"total", r.body.size()}});
    // verify_minisign hands back the comment from which signed_version reads the version. Both
    // checks pass before anything is written to disk.
    std::string comment;
    if (auto bad = verify_minisign(std::get<MinisignKey>(key), r.body, f.signature, &comment)) return finish(*bad);
    // The feed's version is not signed; only the signed one may decide what installs.
    if (auto refused = check_signed_version(signed_version(comment), f.version, settings_.current_version))
      return finish(*refused);
    progress(Json{{"event", "finished"}});
    std::error_code ec;
    fs::create_directories(work_dir_, ec);
    std::string name = f.url.substr(f.url.find_last_of('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    // The name is used as a single path element, so ".", ".." and names with a backslash, a
    // separator on Windows, fall back to a fixed one.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) name = "quillory-update";
    const fs::path package = work_dir_ / core::path_from_utf8(name);
    const fs::path part = work_dir_ / core::path_from_utf8(name + ".part");
    {
      // The inner scope closes the stream before the rename, which Windows may refuse for a file
      // still open.
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
      if (!out) return finish("не удалось сохранить обновление в " + core::path_utf8(work_dir_));
    }
    fs::rename(part, package, ec);
    if (ec) return finish("не удалось сохранить обновление: " + ec.message());
    // The installer runs before finish is entered, so busy_ stays true until it returns.
    finish(install_ ? install_(package) : std::optional<std::string>("установка обновлений не поддерживается"));
  });
}

}  // namespace shell
