// run_key.hpp: the current user's "start at sign-in" list of the system (on Windows the
// registry key Software\Microsoft\Windows\CurrentVersion\Run). Values are plain strings by
// name. The file stand-in keeps them in one JSON object in a file; its folder plays the
// key, so a missing folder is a missing key. Texts are UTF-8 (UTF-16 in the registry).
//
// Threading: one call at a time per object. Failure: RunKeyError (`not_found` tells a
// missing key or value from other errors).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

class RunKeyError : public std::runtime_error {
 public:
  RunKeyError(const std::string& what, bool not_found) : std::runtime_error(what), not_found(not_found) {}
  const bool not_found;
};

class RunKey {
 public:
  virtual ~RunKey() = default;
  /// The value's data; none when the key or the value does not exist.
  virtual std::optional<std::string> query(const std::string& name) = 0;
  /// Writes (replaces) the value. The key is opened, never created: a missing key throws
  /// RunKeyError with `not_found`.
  virtual void set(const std::string& name, const std::string& data) = 0;
  /// Deletes the value; RunKeyError with `not_found` when the key or the value is missing.
  virtual void remove(const std::string& name) = 0;
};

/// The file stand-in for systems without a registry (and for tests).
std::shared_ptr<RunKey> file_run_key(std::filesystem::path file);

/// The system's own list: on Windows HKEY_CURRENT_USER's Run key in the registry (each call
/// opens and closes the key); null on systems without one.
std::shared_ptr<RunKey> system_run_key();

}  // namespace platform
