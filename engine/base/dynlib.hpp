// dynlib.hpp: a shared library opened while the program runs, for the bindings that load a
// heavy library (and everything it depends on) only when its first user needs it. POSIX
// builds only: the Windows build links those libraries statically.
// Thread-safe (the system loader serialises); a library stays open for the process's life.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

/// Opens `file` (a soname such as "libcurl.so.4", looked up as the loader does); throws
/// std::runtime_error with the loader's reason when it is missing or cannot be loaded.
void* open_dynlib(const std::string& file);
/// The address of `name` in the library or in the libraries it depends on; nullptr when absent.
void* dynlib_symbol(void* lib, const char* name);

}  // namespace core
