// asr_cuda.cpp: the tree walks over the runtime roots. Only folders that directly hold one
// of NVIDIA's runtime DLLs are added, so a stray folder of other DLLs under a root never
// reaches the search path; the folders added to PATH are remembered so child processes can
// be started without them.
#include "core/asr/asr_cuda.hpp"

#include "core/asr/detail/asr_detail.hpp"
#include "base/log.hpp"
#include "base/u8path.hpp"
#include "core/foundation/paths.hpp"
#include "platform/dll_search.hpp"
#include "platform/process.hpp"
#include "base/text.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <set>

namespace core {

namespace fs = std::filesystem;

namespace {

auto& _log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

// Filled by _add_cuda_dll_directories while a model loads and read by path_without_cuda_dirs,
// possibly on another thread, so every access to dirs holds the mutex.
struct AddedPathDirs {
  std::mutex mutex;
  std::set<std::string> dirs;
};
AddedPathDirs& added_path_dirs() {
  static AddedPathDirs added;
  return added;
}

struct WalkedFolder {
  std::string path;
  std::vector<std::string> files;  // direct non-folder entries, names only
};

// A folder before its subfolders, subfolders in listing order; unreadable folders are
// skipped, links to folders are not followed. `visit` returns false to stop the walk.
bool walk(const fs::path& folder, const std::function<bool(const WalkedFolder&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A root that is missing or cannot be opened counts as walked: true lets the walk go on with its
  // siblings, while false is kept for a visitor that wants to stop.
  if (ec) return true;
  WalkedFolder here{path_utf8(folder), {}};
  std::vector<fs::path> subfolders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // When the listing fails midway, the entries read so far still reach the visitor.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder lands in this branch and is then dropped:
    // it is neither descended into, which could loop forever, nor listed as a file.
    if (entry.is_directory(type_ec)) {
      if (!entry.is_symlink(type_ec)) subfolders.push_back(entry.path());
    } else {
      here.files.push_back(path_utf8(entry.path().filename()));
    }
  }
  if (!visit(here)) return false;
  for (const fs::path& sub : subfolders)
    if (!walk(sub, visit)) return false;
  return true;
}

std::vector<std::string> split_path(std::string_view value) { return text::split(value, ";"); }

}  // namespace

namespace detail {

bool _is_cuda_runtime_dll(std::string_view file_name) {
  static constexpr std::array<std::string_view, 12> kPrefixes = {
      "cublas", "cudnn", "cudart", "nvrtc", "nvjitlink", "cufft",
      "curand", "cusolver", "cusparse", "nvblas", "nvtoolsext", "zlibwapi"};
  // Lower-casing first makes both tests ignore case, and matching by prefix ignores the version
  // part: "cuBLAS64_12.DLL" passes, "cublas.txt" fails on its ending.
  const std::string name = text::ascii_lower(file_name);
  if (!text::ends_with(name, ".dll")) return false;
  for (std::string_view prefix : kPrefixes)
    if (text::starts_with(name, prefix)) return true;
  return false;
}

}  // namespace detail

CudaPlatform default_cuda_platform() {
  CudaPlatform p;
  p.is_windows = is_windows();
  p.dev_package_dirs = [] { return std::vector<std::string>{}; };
  p.executable_path = [] {
    const auto exe = platform::current_executable();
    // An unknown executable becomes an empty string, which _cuda_candidate_roots takes as no root.
    return exe ? path_utf8(*exe) : std::string();
  };
  p.cuda_runtime_dir = [] { return path_utf8(cuda_runtime_dir()); };
  p.add_dll_directory = platform::add_dll_directory;
  p.get_path = platform::path_variable;
  p.set_path = platform::set_path_variable;
  return p;
}

namespace detail {

// Roots come in search order: development packages, "nvidia" beside the executable, the downloaded
// runtime. Package folders are taken unchecked, which is harmless because walk passes over one it
// cannot open.
std::vector<std::string> _cuda_candidate_roots(const CudaPlatform& p) {
  std::vector<std::string> roots;
  if (!p.is_windows) return roots;
  if (p.dev_package_dirs)
    for (std::string& dir : p.dev_package_dirs()) roots.push_back(std::move(dir));
  auto append_existing = [&roots](const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(path_from_utf8(dir), ec)) return;
    // Duplicates are found by exact text, so two spellings of one folder both stay.
    for (const auto& known : roots)
      if (known == dir) return;
    roots.push_back(dir);
  };
  if (p.executable_path) {
    const std::string exe = p.executable_path();
    if (!exe.empty()) append_existing(path_utf8(path_from_utf8(exe).parent_path() / "nvidia"));
  }
  if (p.cuda_runtime_dir) append_existing(p.cuda_runtime_dir());
  return roots;
}

}  // namespace detail

bool cuda_runtime_available(const CudaPlatform& p) {
  bool found = false;
  for (const std::string& root : detail::_cuda_candidate_roots(p)) {
    // The result travels through `found`; returning its negation ends the walk of this root at the
    // first folder with the marker.
    walk(path_from_utf8(root), [&found](const WalkedFolder& folder) {
      for (const auto& name : folder.files)
        if (text::ascii_lower(name) == kCudaMarkerDll) found = true;
      return !found;
    });
    if (found) return true;
  }
  return false;
}

namespace detail {

// Returns every folder that holds a runtime DLL, including those PATH already had, in walk order.
std::vector<std::string> _add_cuda_dll_directories(const CudaPlatform& p) {
  std::vector<std::string> added;
  const std::vector<std::string> roots = _cuda_candidate_roots(p);
  if (roots.empty()) return added;
  for (const std::string& root : roots) {
    walk(path_from_utf8(root), [&](const WalkedFolder& folder) {
      bool holds_runtime = false;
      for (const auto& name : folder.files) holds_runtime = holds_runtime || _is_cuda_runtime_dll(name);
      // True here skips only this folder; its subfolders may still hold the DLLs.
      if (!holds_runtime) return true;
      std::string error;
      // A failure is only logged, because the PATH entry below is made independently of it.
      if (p.add_dll_directory && !p.add_dll_directory(folder.path, error))
        _log().debug("asr: add_dll_directory(%s): %s", folder.path, error);
      // PATH is read again for each folder, since the previous one may just have changed it. New
      // folders go in front, so A followed by B gives "B;A;" and then the old value.
      const std::string current = (p.get_path ? p.get_path() : std::nullopt).value_or("");
      bool present = false;
      for (const auto& piece : split_path(current)) present = present || piece == folder.path;
      if (!present && p.set_path) {
        p.set_path(folder.path + ";" + current);
        std::lock_guard lock(added_path_dirs().mutex);
        // Only folders put into PATH here are recorded, so one that was already there survives
        // path_without_cuda_dirs. A repeated load finds its folders present and does not lengthen
        // PATH.
        added_path_dirs().dirs.insert(folder.path);
      }
      added.push_back(folder.path);
      return true;
    });
  }
  if (!added.empty())
    _log().info("asr: CUDA-DLL каталоги добавлены (%d): %s", static_cast<long long>(added.size()),
                text::join(added, "; "));
  return added;
}

}  // namespace detail

std::string path_without_cuda_dirs(std::string_view path) {
  std::lock_guard lock(added_path_dirs().mutex);
  const auto& dirs = added_path_dirs().dirs;
  // With nothing recorded the value goes back untouched, without being split and joined.
  if (dirs.empty()) return std::string(path);
  std::vector<std::string> kept;
  // Pieces are compared as exact text and every occurrence goes: with A and B recorded, "B;A;C"
  // becomes "C".
  for (auto& piece : split_path(path))
    if (!dirs.count(piece)) kept.push_back(std::move(piece));
  return text::join(kept, ";");
}

}  // namespace core
