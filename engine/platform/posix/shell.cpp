// posix/shell.cpp: no Shell Folders here; links go to the desktop's opener, started from an
// argument vector (no shell), bounded by the runner's time-out.
#include "platform/shell.hpp"

#include "platform/process.hpp"

namespace platform {

std::optional<std::string> read_downloads_shell_folder() { return std::nullopt; }

bool open_link(const std::string& target) {
  try {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    const ProcessResult r = run_process({opener, target});
    return r.started && !r.timed_out && r.exit_code == 0;
  } catch (...) {
    // The opener could not be started: the caller hears "not opened", which is all it asks.
    return false;
  }
}

}  // namespace platform
