// posix/system_info.cpp: uname(2).
#include "platform/system_info.hpp"

#include <sys/utsname.h>

namespace platform {

OsInfo os_info() {
  OsInfo info;
  struct utsname u {};
  if (::uname(&u) == 0) info = {u.sysname, u.release, u.version, u.machine};
  return info;
}

std::optional<unsigned long long> total_physical_memory() { return std::nullopt; }

}  // namespace platform
