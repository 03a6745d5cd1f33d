// fsutil_seam.hpp: what the file helpers share with their system files and their tests: the
// temporary names of an atomic replacement and a fault a test can plant in their creation.
#pragma once

#include <filesystem>
#include <vector>

namespace core::fs_detail {

/// A fresh candidate for the temporary file of `target`: "<name>.<12 hex>.tmp" in the same
/// folder ("quillory-<12 hex>.tmp" for a name too long to carry it). Thread-safe.
std::filesystem::path temp_candidate(const std::filesystem::path& target);

/// Whether `candidate` is a name temp_candidate could give for `target`.
bool is_temp_for(const std::filesystem::path& target, const std::filesystem::path& candidate);

/// The temporary files of `target` in its folder now (a test's look for strays).
std::vector<std::filesystem::path> temps_of(const std::filesystem::path& target);

/// The planted fault: an errno value the next creations of a temporary file fail with, 0 none.
int planted_create_fault();

/// While alive, creating any temporary file of an atomic replacement fails with `error_code`
/// (a full or read-only folder, for a test). Process-wide; not for concurrent tests.
class ScopedCreateFault {
 public:
  explicit ScopedCreateFault(int error_code);
  ~ScopedCreateFault();
  ScopedCreateFault(const ScopedCreateFault&) = delete;
  ScopedCreateFault& operator=(const ScopedCreateFault&) = delete;

 private:
  int previous_;
};

/// How many fresh names a creation tries before it gives up (each taken name is skipped).
inline constexpr int kTempNameTries = 64;

}  // namespace core::fs_detail
