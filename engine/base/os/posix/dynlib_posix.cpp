#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace core {

void* open_dynlib(const std::string& file) {
  // RTLD_LOCAL: the library's symbols serve only the lookups made through its handle.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib) return lib;
  const char* why = dlerror();
  throw std::runtime_error(why ? why : file);
}

void* dynlib_symbol(void* lib, const char* name) { return dlsym(lib, name); }

}  // namespace core
