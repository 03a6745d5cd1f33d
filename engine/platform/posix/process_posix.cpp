/*
 * Runs a child program to its end under one deadline, and locates executables. run_process builds
 * pipes, arguments and environment, spawns the child, then polls both pipes until they close and
 * only then collects the exit status. Reading comes before waiting because a child blocked on a
 * full pipe would never exit. Failures to start and time-outs are reported in the result's fields.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace platform {

namespace {

// Owns one descriptor and closes it on scope exit, so each early return in run_process releases
// its pipes. -1 means empty, and copying is deleted because two owners would close the same number
// twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of spawned programs; the copies dup2 makes as 1 and 2 do not
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "пустая команда";
    return result;
  }
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  // When merged, nothing in the child writes to the error pipe, so it reports end of file as soon
  // as the parent drops its own write end.
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out_w.fd : err_w.fd, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An extra entry replaces the inherited one of its name: getenv takes the first match,
  // so appending alone would leave the old value in force.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& x : options.env) replaced = replaced || name_of(x) == name_of(*e);
    if (!replaced) env_store.emplace_back(*e);
  }
  for (const auto& e : options.env) env_store.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only after env_store is complete, since growing the vector could move the
  // strings they point into.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data())
               : posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file and each
  // run would last until the time-out.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    result.error = std::string("[Errno ") + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] + "'";
    return result;
  }
  result.started = true;

  // This one deadline covers both reading the output and waiting for the exit.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as timed
    // out.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (i == 0 && options.on_output) options.on_output(std::string_view(buf, static_cast<std::size_t>(got)));
        else (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop; the Fd object still closes the real one.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  if (result.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    char secs[32];
    // %g drops trailing zeros: 5000 ms prints as 5 and 1500 ms as 1.5.
    std::snprintf(secs, sizeof secs, "%g", static_cast<double>(options.timeout.count()) / 1000.0);
    result.error = "Command '" + argv[0] + "' timed out after " + secs + " seconds";
    return result;
  }
  // Output closed: the child is ending; wait for it within what is left of the time-out.
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    // Reached when a child closes its output but keeps running.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      result.error = "Command '" + argv[0] + "' timed out";
      return result;
    }
    ::usleep(1000);
  }
  // A normal exit gives its own code and a signal gives its negated number, so SIGKILL reads as
  // -9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
  return result;
}

std::optional<std::string> find_in_dirs(const std::string& name, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    // Skipping empty entries also keeps back() below valid.
    if (d.empty()) continue;
    std::string path = d + (d.back() == '/' ? "" : "/") + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The kernel's link already holds the resolved absolute path: one read instead of
  // canonical()'s read of every component. A program file since removed has no path.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute() && std::filesystem::is_regular_file(exe, ec)) return exe;
  // Fallback when the link's text is not an absolute path to a regular file.
  exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace platform
