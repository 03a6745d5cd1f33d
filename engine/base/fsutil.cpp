// fsutil.cpp: the parts of the file helpers that need no system call; the reads, writes and
// the temporary folder's creation are in base/os/<system>/fsutil_<system>.cpp.
#include "base/fsutil.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

#include "base/detail/fsutil_seam.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

namespace core {

namespace fs = std::filesystem;

std::string os_error_text(int error_code, const fs::path& path) {
  return "[Errno " + std::to_string(error_code) + "] " + std::strerror(error_code) + ": " +
         text::repr(path_utf8(path));
}

namespace fs_detail {

namespace {

constexpr std::size_t kHexDigits = 12;       // 48 random bits: a clash is skipped, never opened
constexpr std::size_t kLongestKeptName = 200;  // bytes; with the suffix it stays under NAME_MAX (255)
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kBareTempPrefix = "quillory-";

// Zero means no fault is planted; ScopedCreateFault swaps the value in and planted_create_fault()
// reads it.
std::atomic<int> g_create_fault{0};

std::string _random_hex() {
  static std::mutex mu;
  // Seeded once from two random_device draws joined into 64 bits, then shared by all threads; the
  // generator is not thread-safe, hence the lock around gen().
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  std::uint64_t v;
  {
    std::lock_guard lock(mu);
    v = gen();
  }
  static const char* kHex = "0123456789abcdef";
  std::string out(kHexDigits, '0');
  // The lowest four bits give the first digit, so a value ending in 0x2f starts with "f2".
  for (std::size_t i = 0; i < kHexDigits; ++i, v >>= 4) out[i] = kHex[v & 0xF];
  return out;
}

bool _is_hex_run(std::string_view s) {
  return s.size() == kHexDigits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

fs::path temp_candidate(const fs::path& target) {
  const std::string name = path_utf8(target.filename());
  const std::string hex = _random_hex();
  // A 200-byte name still fits, as 200 + 1 + 12 + 4 = 217 bytes; from 201 bytes on the bare prefix
  // replaces it.
  const std::string temp = name.size() > kLongestKeptName ? std::string(kBareTempPrefix) + hex + std::string(kTempSuffix)
                                                          : name + "." + hex + std::string(kTempSuffix);
  return target.parent_path() / path_from_utf8(temp);
}

// Peels the name from its end: "a.txt.0123456789ab.tmp" loses ".tmp", then twelve hex digits,
// leaving "a.txt." to compare. Must stay in step with temp_candidate().
bool is_temp_for(const fs::path& target, const fs::path& candidate) {
  if (candidate.parent_path() != target.parent_path()) return false;
  const std::string name = path_utf8(target.filename());
  const std::string got = path_utf8(candidate.filename());
  if (!text::ends_with(got, kTempSuffix)) return false;
  const std::string_view head = std::string_view(got).substr(0, got.size() - kTempSuffix.size());
  // Without this check the subtraction below would wrap around and substr would throw.
  if (head.size() < kHexDigits) return false;
  const std::string_view hex = head.substr(head.size() - kHexDigits);
  const std::string_view stem = head.substr(0, head.size() - kHexDigits);
  if (!_is_hex_run(hex)) return false;
  return stem == name + "." || (name.size() > kLongestKeptName && stem == kBareTempPrefix);
}

std::vector<fs::path> temps_of(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // An error opening or advancing ends the loop with what was found so far. Each name is rejoined
  // to the target's own parent, because "./x" would not match a target written without a folder.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_temp_for(target, target.parent_path() / it->path().filename())) out.push_back(it->path());
  return out;
}

int planted_create_fault() { return g_create_fault.load(); }

// Saves the earlier fault as it plants the new one, so nested scopes unwind correctly in reverse
// order.
ScopedCreateFault::ScopedCreateFault(int error_code) : previous_(g_create_fault.exchange(error_code)) {}
ScopedCreateFault::~ScopedCreateFault() { g_create_fault.store(previous_); }

}  // namespace fs_detail

// Only FsError becomes nullopt; other exceptions, such as std::bad_alloc, still reach the caller.
std::optional<std::string> try_read_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FsError&) {
    return std::nullopt;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, since a filesystem_error
  // leaving a destructor would terminate the program.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view bytes) const {
  // An absolute `rel` would replace path_ altogether, so pass relative paths only.
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
  return p;
}

}  // namespace core
