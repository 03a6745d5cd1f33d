#include "base/dynlib.hpp"

#include <dlfcn.h>

namespace core {

Dynlib::Dynlib(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    // RTLD_LOCAL: the library's symbols serve only the lookups made through its handle.
    void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      throw std::runtime_error(why ? why : file);
    }
    libs_.push_back(lib);
  }
}

void* Dynlib::symbol(const std::string& name) const {
  for (void* lib : libs_)
    if (void* f = dlsym(lib, name.c_str())) return f;
  return nullptr;
}

}  // namespace core
