// runtime_fetch.cpp: downloads stream to disk in 1 MiB blocks and unzip writes members in
// blocks, so the 800 MB pack never sits in memory; packs unpack into a staging folder that
// replaces the target only once its files are all there.
#include "core/downloads/runtime_fetch.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "base/zip_api.hpp"
#include "core/net/http_stream.hpp"
#include "platform/crypto.hpp"

namespace core::runtime_fetch {

namespace {

log::Logger& logger() { return log::get("orvel.runtime"); }


// Reads a whole decimal number, with surrounding blanks allowed: " 42 " gives 42 and empty text
// gives 0. stoll stops at the first character it cannot use, so the used count is compared with
// the length to refuse "42abc"; text without a number or beyond the range throws from stoll
// itself.
std::int64_t to_int64(const std::string& s) {
  const std::string t = text::strip(s);
  if (t.empty()) return 0;
  std::size_t used = 0;
  const long long v = std::stoll(t, &used);
  if (used != t.size()) throw std::invalid_argument("не число: " + t);
  return v;
}

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

class Sha256 {
 public:
  void update(const void* data, std::size_t n) { stream_.update(data, n); }
  // Each byte gives two digits, high half first: 0xAF becomes "af". The digits are lower-case
  // because digests are compared as text with the manifest's lower-cased one.
  std::string hex() {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : stream_.finish()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }

 private:
  platform::Sha256Stream stream_;
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_api().discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_api().fclose(f); }
};

/// The member name as a relative path, or none to skip it; throws for a name that leaves.
std::optional<fs::path> member_target(const fs::path& root, const std::string& stored) {
  // Backslashes count as separators and leading separators are dropped, so "\data\a.bin" lands in
  // data/a.bin under the root. A name of nothing but slashes is skipped.
  std::string rel = text::replace_all(stored, "\\", "/");
  std::size_t lead = 0;
  while (lead < rel.size() && rel[lead] == '/') ++lead;
  rel = rel.substr(lead);
  if (rel.empty()) return std::nullopt;
  const bool drive = rel.size() >= 2 && rel[1] == ':' && std::isalpha(static_cast<unsigned char>(rel[0]));
  // Normalising resolves ".." in the text: "a/../b" stays inside as b, while "a/../../b" comes out
  // relative to the root as "../b" and is refused. A drive prefix such as "C:" is refused as well,
  // because on Windows joining it could drop the root.
  const fs::path target = (root / core::path_from_utf8(rel)).lexically_normal();
  const auto inside = target.lexically_relative(root);
  if (drive || inside.empty() || *inside.begin() == "..")
    throw ZipError("zip содержит путь вне каталога: " + stored);
  return target;
}

// Writes the files of an open archive under dest and returns how many were written. A throw leaves
// those already written where they are; unpack_staged clears them with the staging folder.
int extract(zip_t* archive, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  // member_target compares paths as text, so the root must be absolute and normalised before a
  // name is joined to it.
  const fs::path root = fs::weakly_canonical(fs::absolute(dest));
  const ZipApi& zip = zip_api();
  const zip_int64_t entries = zip.get_num_entries(archive, 0);
  std::uint64_t unpacked = 0, packed = 0;
  int count = 0;
  std::string block(kBlockBytes, '\0');
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    if (zip.stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw ZipError(std::string("zip повреждён: ") + zip.strerror(archive));
    const std::string name = st.name ? st.name : "";
    // Folder entries are passed over; folders come from the parents of the files, so an empty
    // folder in the zip is not created.
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    const auto target = member_target(root, name);
    if (!target) continue;
    // Both sums run over the members so far, and the limits are tested before the member is
    // opened, so a pack beyond them stops before that member is written. The ratio is tested by
    // multiplying, which also copes with a packed size of 0.
    unpacked += st.size;
    packed += st.comp_size;
    if (unpacked > kMaxUnpackedBytes) throw ZipError("zip распаковывается больше чем в 16 ГиБ — отказ");
    if (unpacked > kRatioCheckFromBytes && unpacked > packed * kMaxRatio)
      throw ZipError("zip сжат подозрительно сильно (больше 100:1) — отказ");
    fs::create_directories(target->parent_path());
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip.fopen_index(archive, static_cast<zip_uint64_t>(i), 0));
    if (!in) throw ZipError(std::string("zip повреждён: ") + zip.strerror(archive));
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("не записать " + core::path_utf8(*target));
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip.fread(in.get(), block.data(), block.size());
      if (n < 0) throw ZipError(std::string("zip повреждён: ") + zip.file_strerror(in.get()));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // The limits above count declared sizes, so a member that yields more than it declared must
      // stop here, or the totals would mean nothing.
      if (written > st.size) throw ZipError("zip: член " + name + " больше заявленного размера");
      out.write(block.data(), n);
      if (!out) throw std::runtime_error("не записать " + core::path_utf8(*target));
    }
    ++count;
  }
  return count;
}

// Takes over src in both outcomes: on success the archive owns it, on failure libzip leaves it
// with the caller and it is freed here. The error text is copied before error_fini releases it.
std::unique_ptr<zip_t, ZipCloser> open_zip(zip_source_t* src) {
  const ZipApi& zip = zip_api();
  zip_error_t err;
  zip.error_init(&err);
  zip_t* z = zip.open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip.source_free(src);
    const std::string text = zip.error_strerror(&err);
    zip.error_fini(&err);
    throw ZipError("zip повреждён: " + text);
  }
  return std::unique_ptr<zip_t, ZipCloser>(z);
}

bool cancelled(CancelFlag cancel) { return cancel && cancel->load(); }

/// `read` with the stream's refusal after a cancel turned into Cancelled.
template <typename Read>
auto cancellable(CancelFlag cancel, Read read) {
  try {
    return read();
  } catch (const http::HttpError&) {
    if (cancelled(cancel)) throw Cancelled();
    throw;
  }
}

}  // namespace

std::string http_get_bytes(const std::string& url, double timeout_s, const ProgressCb& on_progress, CancelFlag cancel) {
  return cancellable(cancel, [&] {
    http::Stream stream(url, {}, kUserAgent, timeout_s, cancel);
    std::int64_t total = 0;
    try {
      total = to_int64(stream.header("content-length"));
    } catch (const std::exception&) {
      total = 0;  // a malformed length only loses the progress total
    }
    std::string body, block;
    // One allocation of the announced size instead of doubling, which would need about twice
    // the body at its peak. A length that cannot be had up front only loses that.
    if (total > 0) {
      try {
        body.reserve(static_cast<std::size_t>(total));
      } catch (const std::bad_alloc&) {
        body.shrink_to_fit();
      } catch (const std::length_error&) {
        body.shrink_to_fit();
      }
    }
    while (stream.next(block, kBlockBytes)) {
      body += block;
      if (on_progress) on_progress(static_cast<std::int64_t>(body.size()), total);
    }
    return body;
  });
}

std::string get_manifest(const std::string& url, double timeout_s, const std::string& user_agent, CancelFlag cancel) {
  http::Request request;
  request.url = url;
  request.user_agent = user_agent;
  request.timeout_s = timeout_s;
  request.cancel = cancel;
  return http::fetch(request);
}

// Opens a request from byte start and hands back a reply whose body is still unread: the caller
// pulls it through blocks. ranged is true only for status 206; otherwise the body is not a
// continuation and has to replace the partial file.
FetchReply http_fetch(const std::string& url, std::int64_t start, double timeout_s, CancelFlag cancel) {
  return cancellable(cancel, [&] {
    std::vector<std::string> headers;
    if (start > 0) headers.push_back("Range: bytes=" + std::to_string(start) + "-");
    auto stream = std::make_shared<http::Stream>(url, headers, kUserAgent, timeout_s, cancel);
    FetchReply reply;
    reply.ranged = stream->status() == 206;
    try {
      reply.total = to_int64(stream->header("content-length"));
    } catch (const std::exception&) {
      reply.total = 0;
    }
    const std::string range = stream->header("content-range");
    // total is to mean the whole file, not the rest of it. With start 1000, "bytes 1000-4999/5000"
    // gives 5000 directly; without that header the 4000 of Content-Length plus 1000 gives the
    // same.
    if (const auto slash = range.rfind('/'); slash != std::string::npos) {
      try {
        reply.total = to_int64(range.substr(slash + 1));
      } catch (const std::exception&) {
        // "bytes 0-99/*": the size stays the Content-Length value
      }
    } else if (reply.ranged && reply.total != 0) {
      reply.total += start;
    }
    reply.blocks = [stream, cancel]() mutable -> std::optional<std::string> {
      if (!stream) return std::nullopt;
      std::string block;
      if (cancellable(cancel, [&] { return stream->next(block, kBlockBytes); })) return block;
      stream.reset();  // the connection goes as soon as the body ends
      return std::nullopt;
    };
    return reply;
  });
}

// Writes to dest plus kPartSuffix and renames that to dest only after a pass ends without an
// error. After a failure the partial file stays, and a later call for the same dest resumes from
// its length. With retries at 3, up to 4 attempts are made.
fs::path download_to_file(const std::string& url, const fs::path& dest, const ProgressCb& on_progress, double timeout_s,
                          int retries, const FetchFn& fetch_fn, const SleepFn& sleep_fn) {
  // The default fetch carries no cancel flag; install_pack passes its own fetch to have one.
  const FetchFn fetch =
      fetch_fn ? fetch_fn : FetchFn([](const std::string& u, std::int64_t start, double t) { return http_fetch(u, start, t); });
  const SleepFn pause = sleep_fn ? sleep_fn : SleepFn([](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  });
  fs::path part = dest;
  part += kPartSuffix;
  if (!part.parent_path().empty()) fs::create_directories(part.parent_path());
  int failures = 0;
  for (;;) {
    try {
      std::int64_t have = file_size_or_zero(part);
      FetchReply reply;
      try {
        reply = fetch(url, have, timeout_s);
      } catch (const http::HttpError& e) {
        // A partial file at or past the full size gets 416: start over rather than fail for ever.
        if (have == 0 || std::string(e.what()) != "HTTP Error 416") throw;
        logger().info("runtime: сервер отказал в докачке (416) — начинаю заново");
        std::error_code ec;
        fs::remove(part, ec);
        have = 0;
        reply = fetch(url, 0, timeout_s);
      }
      // A server that ignores the range sends the file from its start, so the partial file is
      // truncated rather than appended to; appending would put a second beginning after the first.
      const bool append = have != 0 && reply.ranged;
      if (!append) have = 0;
      {
        std::ofstream out(part, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        if (!out) throw std::runtime_error("не открыть " + core::path_utf8(part));
        std::int64_t received = have;
        while (auto block = reply.blocks()) {
          out.write(block->data(), static_cast<std::streamsize>(block->size()));
          if (!out) throw std::runtime_error("не записать " + core::path_utf8(part));
          received += static_cast<std::int64_t>(block->size());
          if (on_progress) on_progress(received, reply.total);
        }
      }
      // The size is read after the inner block has closed the file, so buffered bytes are counted.
      // A body that ends early without an error is caught here; with total 0 nothing can be
      // compared, and the callers' digest check decides.
      const std::int64_t size = file_size_or_zero(part);
      if (reply.total != 0 && size < reply.total)
        throw std::runtime_error("докачано " + std::to_string(size) + "/" + std::to_string(reply.total) + " Б");
      break;
    } catch (const Cancelled&) {
      throw;  // the engine is stopping: no retry, no pause
    } catch (const std::exception& e) {
      ++failures;
      const std::int64_t size = file_size_or_zero(part);
      if (failures > retries) {
        logger().info("runtime: загрузка не удалась после %s: %s", core::count_ru(retries, "попытки", "попыток", "попыток"),
                      std::string(e.what()));
        throw;
      }
      logger().info("runtime: обрыв загрузки (попытка %d/%d, есть %d Б): %s — продолжу", static_cast<long long>(failures),
                    static_cast<long long>(retries), static_cast<long long>(size), std::string(e.what()));
      // Pauses grow 2, 4, 6, 8 seconds and then stay at 8. Progress between failures does not
      // reset the count.
      pause(std::min(2.0 * failures, 8.0));
    }
  }
  fs::rename(part, dest);
  return dest;
}

std::string sha256_of_bytes(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(os_error_text(ENOENT, path));
  Sha256 h;
  std::string block(kBlockBytes, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) h.update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("не прочитать " + core::path_utf8(path));
  return h.hex();
}

int extract_zip_bytes(const std::string& archive, const fs::path& dest) {
  const ZipApi& zip = zip_api();
  zip_error_t err;
  zip.error_init(&err);
  // The 0 tells libzip not to free the buffer, and the data is not copied: archive must live until
  // z is gone, which happens on return.
  zip_source_t* src = zip.source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) throw ZipError(std::string("zip: ") + zip.error_strerror(&err));
  auto z = open_zip(src);
  return extract(z.get(), dest);
}

// z is released on return and closes the FILE with it, so the caller can delete the archive
// afterwards, which Windows would usually refuse for an open file.
int extract_zip_file(const fs::path& archive, const fs::path& dest) {
  const ZipApi& zip = zip_api();
  zip_error_t err;
  zip.error_init(&err);
  std::FILE* f = open_c_file(archive, "rb");
  if (!f) throw ZipError("zip: не открыть " + core::path_utf8(archive));
  zip_source_t* src = zip.source_filep_create(f, 0, -1, &err);  // owns the FILE from here
  if (!src) {
    std::fclose(f);
    throw ZipError(std::string("zip: ") + zip.error_strerror(&err));
  }
  auto z = open_zip(src);
  return extract(z.get(), dest);
}

void cleanup_file(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) logger().debug("runtime: не удалить временный пак %s: %s", core::path_utf8(*path), ec.message());
}

std::string safe_name_component(std::string_view s) {
  std::string out;
  // The cast matters: where char is signed, the bytes of non-ASCII UTF-8 letters are negative and
  // would count as control characters. So "1/2" becomes "1_2" while Cyrillic names stay as they
  // are.
  for (char c : s) out += (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  if (out == "." || out == "..") out = "_";
  return out;
}

// Swaps by two renames: target to .old, then staging to target. A leftover .old goes first, as a
// rename onto a folder with files in it fails. The previous folder is deleted only after the new
// one is in place.
void replace_folder(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  fs::path old = target;
  old += ".old";
  fs::remove_all(old, ec);
  const bool had = fs::exists(target, ec);
  if (had) fs::rename(target, old);
  try {
    fs::rename(staging, target);
  } catch (...) {
    if (had) fs::rename(old, target, ec);  // put the old one back; the error goes on
    throw;
  }
  if (had) fs::remove_all(old, ec);
}

// The suffix is added to the name, so "models/a" gives "models/a.staging", a sibling in the same
// parent folder; replace_folder relies on that, as a rename does not cross volumes.
fs::path staging_folder(const fs::path& target) {
  fs::path staging = target;
  staging += ".staging";
  return staging;
}

bool has_completion_record(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kCompletionRecord, ec);
}

void write_completion_record(const fs::path& folder, const PackStamp& stamp) {
  atomic_write(folder / kCompletionRecord,
               dumps(Json{{"version", stamp.version}, {"sha256", stamp.sha256}}, DumpOptions::indented(2)));
}

namespace {

// A zip spends at most this much beside its members' data: a local and a central header per
// member (30 + 46 bytes and the name twice) and the end record; deflate adds at most 5 bytes
// per 16 KiB stored block, so the unpacked files are never smaller than this allows.
constexpr std::int64_t kZipOverheadPerFile = 76 + 2 * 260;
constexpr std::int64_t kZipOverheadFixed = 4096;
// 5 bytes per 16384 is one in about 3277; dividing by 3000 allows slightly more.
constexpr std::int64_t kDeflateGrowthDivisor = 3000;

}  // namespace

// Says whether a folder whose expected files the caller has already found can be used as it is. A
// record settles it; without one the total size of the files is weighed against the pack size, and
// a folder that passes gets its record so that the next call need not count. A pack size of 0
// leaves nothing to weigh.
bool adopt_installed(const fs::path& folder, std::int64_t pack_size_bytes, const PackStamp& stamp) {
  if (has_completion_record(folder)) return true;
  try {
    if (pack_size_bytes > 0) {
      std::int64_t bytes = 0, files = 0;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        bytes += static_cast<std::int64_t>(e.file_size());
        ++files;
      }
      // The least size a whole unpack can have. A pack of 800,000,000 bytes with 10 files gives
      // 800,000,000 - 266,666 - 4,096 - 5,960 = 799,723,278; fewer bytes on disk mean that files
      // are missing or cut short.
      const std::int64_t least = pack_size_bytes - pack_size_bytes / kDeflateGrowthDivisor - kZipOverheadFixed -
                                 kZipOverheadPerFile * files;
      if (bytes < least) {
        logger().info("runtime: папка %s неполная (%s из пака %s) — загружаю заново", core::path_utf8(folder),
                      core::count_ru(static_cast<double>(bytes), "байт", "байта", "байт"),
                      core::count_ru(static_cast<double>(pack_size_bytes), "байт", "байта", "байт"));
        return false;
      }
    }
    write_completion_record(folder, stamp);
  } catch (const std::exception& e) {
    // Whole by its sizes but not recorded: checked again next time.
    logger().info("runtime: не записать отметку установки в %s: %s", core::path_utf8(folder), std::string(e.what()));
  }
  return true;
}

// unpack and complete are given the staging folder and must work on it, not on the target. An
// incomplete unpack returns with complete false instead of throwing; in that case, and after a
// throw from either callback, the target is as it was.
StagedUnpack unpack_staged(const fs::path& target, const std::function<int(const fs::path&)>& unpack,
                           const std::function<bool(const fs::path&)>& complete, const PackStamp& stamp) {
  const fs::path staging = staging_folder(target);
  std::error_code ec;
  fs::remove_all(staging, ec);  // a kill in an earlier unpack leaves a partial one
  StagedUnpack out;
  try {
    fs::create_directories(staging);
    out.files = unpack(staging);
    out.complete = complete(staging);
    if (out.complete) {
      write_completion_record(staging, stamp);  // last: the folder is whole once it is there
      replace_folder(staging, target);
    }
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  if (!out.complete) fs::remove_all(staging, ec);
  return out;
}

// --- CUDA runtime pack ------------------------------------------------------------------------

CudaPack CudaPack::from_dict(const Json& d) {
  CudaPack p;
  // Absent and falsy values such as null or 0 read as empty text, which valid() then judges for
  // the fields that matter.
  auto text_of = [&](const char* key) {
    auto it = d.find(key);
    return it == d.end() || !truthy(*it) ? std::string() : to_text(*it);
  };
  p.version = text_of("version");
  p.url = text_of("url");
  // Stripped and lower-cased because valid() accepts only lower-case hex and install_pack compares
  // the digest as text.
  p.sha256 = text::strip(text::lower(text_of("sha256")));
  if (auto it = d.find("size"); it != d.end() && truthy(*it)) {
    if (!it->is_number()) throw std::invalid_argument("size не число");
    p.size = it->get<std::int64_t>();
  }
  if (auto it = d.find("dlls"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("dlls не массив");
    for (const auto& v : *it) p.dlls.push_back(to_text(v));
  }
  return p;
}

// An entry without a full digest is invalid, so install_pack turns it down before any download.
bool CudaPack::valid() const {
  if (url.empty() || dlls.empty() || sha256.size() != 64) return false;
  return sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Json InstallResult::as_dict() const {
  Json d = Json::object();
  d["ok"] = ok;
  d["installed"] = installed;
  d["dll_count"] = dll_count;
  d["version"] = version;
  d["error"] = error;
  return d;
}

bool is_pack_installed(const fs::path& nvidia_dir, const CudaPack& pack) {
  // An empty list would pass the loop below without a single check and count as installed.
  if (pack.dlls.empty()) return false;
  std::error_code ec;
  for (const auto& rel : pack.dlls)
    if (!fs::is_regular_file(nvidia_dir / core::path_from_utf8(rel), ec)) return false;
  return true;
}

Json parse_manifest(const std::string& body) {
  Json doc = loads(body, LoadOptions{.skip_bom = true});
  if (!doc.is_object()) throw std::invalid_argument("манифест не объект JSON");
  return doc;
}

// An empty pack stands for each kind of miss: no URL, a failed request, bad JSON, no such key or
// an unreadable entry. Callers need only test valid(); the misses that throw also leave their
// reason in the log.
CudaPack load_manifest(const std::string& manifest_url, double timeout_s, const Opener& opener, const std::string& key,
                       CancelFlag cancel) {
  if (manifest_url.empty()) return {};
  try {
    const std::string body = opener ? opener(manifest_url, timeout_s) : get_manifest(manifest_url, timeout_s, kUserAgent, cancel);
    const Json doc = parse_manifest(body);
    auto it = doc.find(key);
    if (it == doc.end() || !truthy(*it)) return {};
    if (!it->is_object()) throw std::invalid_argument("запись " + key + " не объект JSON");
    return CudaPack::from_dict(*it);
  } catch (const std::exception& e) {
    logger().info("runtime: манифест не получен: %s", std::string(e.what()));
    return {};
  }
}

InstallResult install_pack(const CudaPack& pack, const fs::path& nvidia_dir, const Downloader& downloader,
                           const ProgressCb& on_progress, double timeout_s, CancelFlag cancel) {
  InstallResult r;
  if (!pack.valid()) {
    r.error = "пустой/невалидный манифест пака";
    return r;
  }
  // The files are looked for first, as adopt_installed judges only by the record or the total
  // size. dll_count is the number of listed DLLs here, while a fresh install reports the number of
  // files unpacked.
  if (is_pack_installed(nvidia_dir, pack) && adopt_installed(nvidia_dir, pack.size, {pack.version, pack.sha256})) {
    r.ok = r.installed = true;
    r.dll_count = static_cast<int>(pack.dlls.size());
    r.version = pack.version;
    return r;
  }
  // Has a value only when the pack goes to disk; the steps below use it to choose between the file
  // and bytes.
  std::optional<fs::path> archive;
  std::string bytes;
  try {
    if (downloader) {
      bytes = downloader(pack.url, timeout_s, on_progress);
    } else {
      // The zip lies beside nvidia_dir, not in it, because a finished unpack replaces that folder.
      // The version comes from the manifest and is cleaned before it goes into a file name.
      archive = nvidia_dir.parent_path() /
              path_from_utf8("cuda-pack-" + safe_name_component(pack.version.empty() ? "x" : pack.version) + ".zip");
      download_to_file(pack.url, *archive, on_progress, timeout_s, kDefaultRetries,
                       [cancel](const std::string& u, std::int64_t start, double t) { return http_fetch(u, start, t, cancel); });
    }
  } catch (const std::exception& e) {
    // No cleanup here: the partial file stays, and the next call for the same version resumes it.
    logger().info("runtime: загрузка пака не удалась: %s", std::string(e.what()));
    r.error = std::string("загрузка не удалась: ") + e.what();
    return r;
  } catch (...) {
    r.error = "загрузка не удалась: неизвестная ошибка";
    return r;
  }
  try {
    const std::string got = archive ? sha256_of_file(*archive) : sha256_of_bytes(bytes);
    if (got != pack.sha256) {
      cleanup_file(archive);
      r.error = "sha256 не совпал (ожидался " + pack.sha256.substr(0, 12) + "…, получен " + got.substr(0, 12) + "…)";
      return r;
    }
  } catch (const std::exception& e) {
    cleanup_file(archive);
    r.error = std::string("не прочитать пак: ") + e.what();
    return r;
  }
  StagedUnpack staged;
  try {
    staged = unpack_staged(
        nvidia_dir,
        [&](const fs::path& into) { return archive ? extract_zip_file(*archive, into) : extract_zip_bytes(bytes, into); },
        [&](const fs::path& folder) { return is_pack_installed(folder, pack); }, {pack.version, pack.sha256});
  } catch (const std::exception& e) {
    logger().info("runtime: распаковка не удалась: %s", std::string(e.what()));
    cleanup_file(archive);
    r.error = std::string("распаковка не удалась: ") + e.what();
    return r;
  }
  cleanup_file(archive);
  // Completeness was judged in the staging folder, so whatever nvidia_dir held before is still
  // there.
  if (!staged.complete) {
    r.error = "после распаковки не все DLL на месте";
    return r;
  }
  const int count = staged.files;
  logger().info("runtime: CUDA-пак %s установлен (%s) → %s", pack.version, core::count_ru(count, "файл", "файла", "файлов"),
                core::path_utf8(nvidia_dir));
  r.ok = true;
  r.dll_count = count;
  r.version = pack.version;
  return r;
}

InstallResult ensure_cuda_runtime(const std::string& manifest_url, const fs::path& nvidia_dir, const ProgressCb& on_progress,
                                  const Opener& opener, const Downloader& downloader, double timeout_s, CancelFlag cancel) {
  // timeout_s applies to the pack alone; the manifest request has its own limit.
  const CudaPack pack = load_manifest(manifest_url, kManifestTimeoutS, opener, kCudaKey, cancel);
  if (!pack.valid()) {
    InstallResult r;
    r.error = "манифест рантайма недоступен или пуст";
    return r;
  }
  return install_pack(pack, nvidia_dir, downloader, on_progress, timeout_s, cancel);
}

}  // namespace core::runtime_fetch
