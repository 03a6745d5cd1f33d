// asr_cuda.hpp: where NVIDIA's CUDA 12 runtime DLLs may lie (a development setup's packages,
// "nvidia" beside the executable, the downloaded runtime\nvidia), whether they are present,
// and PATH without them for child processes. Making them loadable (AddDllDirectory plus the
// front of PATH, since the recognition library loads cuBLAS/cuDNN by plain file name on its
// first GPU computation) is the backends' own step, in detail/asr_detail.hpp.
// Windows only: elsewhere there are no roots and nothing changes.
// Threading: cuda_runtime_available only reads the file system (any thread);
// path_without_cuda_dirs reads what the loading step recorded, under its lock.
// Nothing here throws; unreadable folders are skipped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

inline constexpr std::string_view kCudaMarkerDll = "cublas64_12.dll";

/// The operating-system seam of the discovery, so tests can pose as Windows.
struct CudaPlatform {
  bool is_windows = false;
  /// Folders of a development setup's NVIDIA library packages (none in a packaged engine).
  std::function<std::vector<std::string>()> dev_package_dirs;
  /// The running executable's full path, links resolved.
  std::function<std::string()> executable_path;
  /// The downloaded runtime folder (runtime\nvidia in the data folder).
  std::function<std::string()> cuda_runtime_dir;
  /// AddDllDirectory; false with the system's error text on failure.
  std::function<bool(const std::string& folder, std::string& error)> add_dll_directory;
  std::function<std::optional<std::string>()> get_path;  // PATH; none when unset
  std::function<void(const std::string&)> set_path;
};
/// This process's platform.
CudaPlatform default_cuda_platform();

/// True when some folder under the roots directly holds cublas64_12.dll (any letter case).
bool cuda_runtime_available(const CudaPlatform& p = default_cuda_platform());

/// `path` (a ";"-separated PATH value) without the folders _add_cuda_dll_directories put in
/// front of it: the PATH to hand to child processes that do not compute on the GPU.
std::string path_without_cuda_dirs(std::string_view path);


}  // namespace core
