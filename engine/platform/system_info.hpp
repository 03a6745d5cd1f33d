// system_info.hpp: what the operating system says about itself and the machine, for the
// hardware report. Never throws (except std::bad_alloc); a query that fails leaves its
// field empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct OsInfo {
  std::string name;     // "Linux", "Windows"
  std::string release;  // "6.1.0-21-amd64", "10"
  std::string version;  // the kernel's build text, "10.0.19045"
  std::string machine;  // "x86_64", "AMD64"
};

OsInfo os_info();

/// Total physical memory in bytes where the system has one call for it (Windows); none
/// elsewhere, where the caller reads /proc.
std::optional<unsigned long long> total_physical_memory();

/// The computer's host name as the system reports it (UTF-8); empty when it has none or the
/// query fails.
std::string host_name();

/// Folders a vendor's system tool is installed in on this system (Windows: the system folder
/// and the NVIDIA driver's NVSMI folder under Program Files); empty where the caller keeps its
/// own list (POSIX). Never the current or the program's folder.
std::vector<std::string> driver_tool_dirs();

}  // namespace platform
