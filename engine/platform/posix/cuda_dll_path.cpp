// posix/cuda_dll_path.cpp: the CUDA DLL folder seam off Windows. There is no DLL search path
// here (the discovery never calls it, having no roots); PATH is the process environment's.
#include "core/asr_cuda.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace core::detail {

bool os_add_dll_directory(const std::string&, std::string& error) {
  error = "AddDllDirectory есть только в Windows";
  return false;
}

std::string os_executable_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::optional<std::string> os_get_path() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void os_set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

}  // namespace core::detail
