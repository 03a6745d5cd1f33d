#include "base/dynlib.hpp"

#include <dlfcn.h>
#include <link.h>

#include <set>
#include <system_error>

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

std::optional<std::filesystem::path> module_file(const std::string& file) {
  std::error_code ec;
  // The kernel's link holds the program's resolved absolute path.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  const std::vector<std::filesystem::path> places = module_places(exe, file);
  for (const std::filesystem::path& place : places)
    if (std::filesystem::exists(place, ec)) return place;
  return places.front();
}

namespace {
std::set<std::string> loaded_libraries() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}
}  // namespace

void keep_libraries_loaded_during(const std::function<void()>& load) {
  const std::set<std::string> before = loaded_libraries();
  load();
  // RTLD_NOLOAD only takes a reference on what is already there; it is never dropped.
  for (const std::string& name : loaded_libraries())
    if (!before.contains(name)) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

}  // namespace core
