// posix/system_info.cpp: uname(2), gethostname(2).
#include "platform/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

OsInfo os_info() {
  OsInfo info;
  struct utsname u {};
  // If uname fails, the default-constructed info is returned.
  if (::uname(&u) == 0) info = {u.sysname, u.release, u.version, u.machine};
  return info;
}

std::optional<unsigned long long> total_physical_memory() { return std::nullopt; }

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its last zero, so a name cut to fit still ends
  // properly.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<std::string> driver_tool_dirs() { return {}; }

}  // namespace platform
