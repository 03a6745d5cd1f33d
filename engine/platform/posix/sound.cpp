// posix/sound.cpp: sound cues on Linux and macOS. Linux has no cue sound (the cues log);
// macOS starts afplay through posix_spawn and reaps finished players at the next start.
#include "platform/sound.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace platform {

namespace {

bool _is_executable(const std::string& path) {
  struct stat st{};
  // The regular-file test matters because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The optional strings of the beep and spawn methods are error texts, with nullopt meaning
// success. mu_ guards children_, the players started and not yet reaped.
class PosixSound final : public Sound {
 public:
  Os os() const override {
#ifdef __APPLE__
    return Os::macos;
#else
    return Os::other;
#endif
  }

  std::optional<std::string> prepare_beep() override { return "Beep есть только в Windows"; }
  std::optional<std::string> beep(int, int) override { return "Beep есть только в Windows"; }

  // The system's own copy wins; PATH is searched in order only when it is absent.
  std::optional<std::string> find_afplay() override {
    if (_is_executable("/usr/bin/afplay")) return std::string("/usr/bin/afplay");
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
      const std::size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty PATH entry means the current directory, so ":/opt" tries "./afplay" and then
      // "/opt/afplay".
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/afplay";
      if (_is_executable(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
  }

  // Returns once the child has started, without waiting for it to finish. posix_spawn does no PATH
  // search, so program must be a path, as find_afplay supplies.
  std::optional<std::string> spawn_detached(const std::string& program, const std::string& argument) override {
    // Clearing finished children before each start keeps zombies from piling up; those from the
    // last start stay until the next.
    reap_();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return std::string(std::strerror(err));
    std::lock_guard lock(mu_);
    children_.push_back(pid);
    return std::nullopt;
  }

 private:
  void reap_() {
    std::lock_guard lock(mu_);
    // With WNOHANG, 0 means still running, so that pid is kept. A reaped pid or an error drops the
    // entry, because the number may be reused by another process.
    std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

  std::mutex mu_;
  std::vector<pid_t> children_;
};

}  // namespace

std::shared_ptr<Sound> system_sound() {
  // One shared instance keeps a single child list, so any caller's start reaps players begun by
  // another.
  static const std::shared_ptr<Sound> instance = std::make_shared<PosixSound>();
  return instance;
}

}  // namespace platform
