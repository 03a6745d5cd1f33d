// runtime_fetch.hpp: the download toolkit under every mirror downloader (in-memory GET,
// resumable download to a file, SHA-256, path-safe unzip, removal of a temporary file) and
// the CUDA runtime pack installer built on it.
//
// The toolkit's operations run on the caller's thread, keep no state and raise on failure
// (http::HttpError, std::runtime_error, ZipError); `ensure_cuda_runtime` and `install_pack`
// never raise: every failure is an InstallResult with a Russian `error`. Logger
// "orvel.runtime". Every request sends the User-Agent "Quillory-runtime".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace core::runtime_fetch {

namespace fs = std::filesystem;

inline constexpr const char* kUserAgent = "Quillory-runtime";
inline constexpr std::size_t kBlockBytes = 1048576;
inline constexpr const char* kPartSuffix = ".part";
inline constexpr double kDownloadTimeoutS = 300.0;
inline constexpr int kDefaultRetries = 4;
inline constexpr double kManifestTimeoutS = 10.0;
inline constexpr const char* kCudaKey = "cuda_cu12";
// Unzip limits against archives built to fill the disk.
inline constexpr std::uint64_t kMaxUnpackedBytes = 16ull << 30;
inline constexpr std::uint64_t kRatioCheckFromBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxRatio = 100;

/// (bytes of the file obtained so far, expected full size or 0).
using ProgressCb = std::function<void(std::int64_t received, std::int64_t total)>;

/// A pull-style body: each call gives the next block, none at the end.
using BlockSource = std::function<std::optional<std::string>()>;

struct FetchReply {
  BlockSource blocks;
  std::int64_t total = 0;  // the whole file's size, 0 when not given
  bool ranged = false;     // 206: the blocks continue the file at the start offset
};
/// The ranged transfer: (url, start offset, time-out in seconds).
using FetchFn = std::function<FetchReply(const std::string& url, std::int64_t start, double timeout_s)>;
using SleepFn = std::function<void(double seconds)>;

/// A damaged, refused or oversized archive.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A transfer ended by its cancel flag (the engine is stopping); never retried.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("загрузка отменена") {}
};

/// Set, it ends a transfer in flight within 0.2 s with Cancelled; none: never.
using CancelFlag = const std::atomic<bool>*;

/// The whole body of a GET; progress after each 1 MiB block.
std::string http_get_bytes(const std::string& url, double timeout_s, const ProgressCb& on_progress = nullptr,
                           CancelFlag cancel = nullptr);

/// A manifest's body by GET with `user_agent`; `cancel` cuts it short (HttpError).
std::string get_manifest(const std::string& url, double timeout_s, const std::string& user_agent,
                         CancelFlag cancel = nullptr);

/// The default FetchFn over HTTP(S), with "Range: bytes=<start>-" when start > 0.
FetchReply http_fetch(const std::string& url, std::int64_t start, double timeout_s, CancelFlag cancel = nullptr);

/// Downloads `url` to `dest` through "<dest>.part", resuming after failures; returns `dest`.
/// A resumed request answered with 416 restarts from byte 0. Cancelled (from the fetch or the
/// progress callback) ends it at once, without a retry; the partial file stays.
fs::path download_to_file(const std::string& url, const fs::path& dest, const ProgressCb& on_progress = nullptr,
                          double timeout_s = kDownloadTimeoutS, int retries = kDefaultRetries,
                          const FetchFn& fetch = nullptr, const SleepFn& sleep = nullptr);

/// 64 lower-case hex digits.
std::string sha256_of_bytes(std::string_view bytes);
std::string sha256_of_file(const fs::path& path);

/// Unpacks every file member into `dest`; refuses members outside it, oversized archives and
/// members that write more than they declare (ZipError). Returns the number of files written.
int extract_zip_bytes(const std::string& archive, const fs::path& dest);
int extract_zip_file(const fs::path& archive, const fs::path& dest);

/// Deletes a temporary file; a missing one is fine, an error is logged at DEBUG.
void cleanup_file(const std::optional<fs::path>& path);

/// `s` as one safe file-name component (no separators, drive marks or parent steps).
std::string safe_name_component(std::string_view s);

// --- CUDA runtime pack ------------------------------------------------------------------------

struct CudaPack {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::vector<std::string> dlls;

  static CudaPack from_dict(const Json& entry);
  /// A url, listed files and a 64-digit digest (the pack is native code).
  bool valid() const;
};

struct InstallResult {
  bool ok = false;
  bool installed = false;
  int dll_count = 0;
  std::string version;
  std::string error;
  Json as_dict() const;
};

/// GET transport: (url, time-out) -> body bytes.
using Opener = std::function<std::string(const std::string& url, double timeout_s)>;
/// Whole-pack transport: (url, time-out, progress) -> the pack's bytes.
using Downloader = std::function<std::string(const std::string& url, double timeout_s, const ProgressCb& on_progress)>;

bool is_pack_installed(const fs::path& nvidia_dir, const CudaPack& pack);
CudaPack load_manifest(const std::string& manifest_url, double timeout_s = kManifestTimeoutS, const Opener& opener = nullptr,
                       const std::string& key = kCudaKey, CancelFlag cancel = nullptr);
/// `cancel` ends the default download early ("загрузка не удалась: загрузка отменена").
InstallResult install_pack(const CudaPack& pack, const fs::path& nvidia_dir, const Downloader& downloader = nullptr,
                           const ProgressCb& on_progress = nullptr, double timeout_s = kDownloadTimeoutS,
                           CancelFlag cancel = nullptr);
InstallResult ensure_cuda_runtime(const std::string& manifest_url, const fs::path& nvidia_dir,
                                  const ProgressCb& on_progress = nullptr, const Opener& opener = nullptr,
                                  const Downloader& downloader = nullptr, double timeout_s = kDownloadTimeoutS,
                                  CancelFlag cancel = nullptr);

/// The manifest body as a JSON object: UTF-8 with an optional byte-order mark. Throws.
Json parse_manifest(const std::string& body);

/// Moves a finished staging folder into place of `target`; the old target goes only after.
void replace_folder(const fs::path& staging, const fs::path& target);

/// The staging folder of `target`: "<target>.staging", beside it.
fs::path staging_folder(const fs::path& target);

struct StagedUnpack {
  bool complete = false;  // the presence test held in the staging folder and it is in place
  int files = 0;
};

/// What a pack's completion record says of the pack it came from.
struct PackStamp {
  std::string version;
  std::string sha256;
};
/// The completion record in an installed pack's folder, written last: a folder holding it
/// is whole. Folders of earlier builds (unpacked in place, maybe cut short) have none.
inline constexpr const char* kCompletionRecord = "quillory-pack.json";

/// Installs a pack folder whole or not at all: `unpack` writes into the staging folder (a
/// leftover of an interrupted attempt is removed first), and only when it returned and
/// `complete` holds there is the completion record (with `stamp`) written and the folder
/// moved into the place of `target`. Otherwise the staging folder is removed and `target`
/// stays as it was. Throws what `unpack`, the record or the move throws.
StagedUnpack unpack_staged(const fs::path& target, const std::function<int(const fs::path& into)>& unpack,
                           const std::function<bool(const fs::path& folder)>& complete, const PackStamp& stamp);

/// Whether `folder` carries the completion record (a regular file).
bool has_completion_record(const fs::path& folder);
/// Writes the completion record into `folder`. Throws FsError.
void write_completion_record(const fs::path& folder, const PackStamp& stamp);
/// For a folder that passes its pack's presence test: whether it counts as installed. With
/// the record it does. Without one (an install of an earlier build) it is checked once:
/// its files must hold the bytes of a pack of `pack_size_bytes` (0: unknown, nothing to
/// check against); a folder that passes is recorded, so the check never runs again, and
/// one that fails is not installed (the pack is fetched again). Never throws.
bool adopt_installed(const fs::path& folder, std::int64_t pack_size_bytes, const PackStamp& stamp);

}  // namespace core::runtime_fetch
