// dynlib.hpp: shared libraries opened while the program runs, for the bindings that load a
// heavy library (and everything it depends on) only when its first user needs it. The Windows
// build links most of those libraries statically and opens only the DLLs shipped as such
// (sherpa-onnx), by full path.
// Thread-safe (the system loader serialises); the libraries stay open for the process's life.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

/// Libraries opened together; functions are looked up in them in order (and in the libraries
/// each depends on).
class Dynlib {
 public:
  /// Opens each of `files` (sonames, looked up as the loader does, or paths); throws
  /// std::runtime_error with the loader's reason for the first that cannot be loaded.
  explicit Dynlib(const std::vector<std::string>& files);

  /// The address of `name`; nullptr when absent.
  void* symbol(const std::string& name) const;
  /// Points `fn` at the function `name`; a name not found goes to missing().
  template <typename Fn>
  void bind(Fn*& fn, const std::string& name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
    if (!fn) missing_ += (missing_.empty() ? "" : ", ") + name;
  }
  /// The names bind() did not find, comma-separated; empty when it found them all.
  const std::string& missing() const { return missing_; }

 private:
  std::vector<void*> libs_;
  std::string missing_;
};

/// A table of functions bound from `files` by `bind_all(Dynlib&, Table&)`, for the bindings'
/// tables. Throws `Error(cannot_load + the loader's reason)` when a library cannot be opened
/// and `Error(lacks + the missing names)` when a function is not there.
template <typename Error, typename Table, typename BindAll>
Table bind_table(const std::vector<std::string>& files, const std::string& cannot_load, const std::string& lacks,
                 BindAll bind_all) {
  std::optional<Dynlib> lib;
  try {
    lib.emplace(files);
  } catch (const std::runtime_error& e) {
    throw Error(cannot_load + e.what());
  }
  Table table;
  bind_all(*lib, table);
  if (!lib->missing().empty()) throw Error(lacks + lib->missing());
  return table;
}

/// Where a module shipped with the program is looked for, in order: beside the program `exe`,
/// then in sidecar/ beside the program's folder (the build tree's tests and benchmarks). Never
/// a search path or the current folder: which file loads is fixed by the installation alone.
std::vector<std::filesystem::path> module_places(const std::filesystem::path& exe, const std::string& file);
/// The first of module_places() for this program that exists, else the first of them, so that
/// a failure to open it names where the file belongs; nullopt when the program's own path
/// cannot be read.
std::optional<std::filesystem::path> module_file(const std::string& file);

/// Runs `load` and keeps every shared library it opened, and still had open at its end, open
/// for the process's life. For hosts that open their plugins as they set up and close them
/// as they shut down: the plugins (and all they pull in) are then loaded once, and what they
/// allocate when loaded stays reachable.
void keep_libraries_loaded_during(const std::function<void()>& load);

}  // namespace core
