// posix/platform_os_posix.cpp: PlatformOS on Linux. Children start through posix_spawn; the
// engine, which must die with the shell, goes through fork and exec instead, because only
// the child itself can ask for the parent-death signal (prctl) and then check that its parent
// is still the shell: a shell that died between fork and prctl would otherwise leave an
// engine nobody stops. The signal follows the thread that forked, so the engine is started
// from the event-loop thread, which lives as long as the shell.
#include "platform/platform_os.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.hpp"

extern char** environ;

namespace shell {

namespace fs = std::filesystem;

namespace {

OsError errno_error(int code) { return OsError{code, os_error_text(std::system_category().message(code), code)}; }

/// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int v) : fd(v) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// The shell's environment with `extra` set on top, as "NAME=value" strings.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced = replaced || n == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [n, v] : extra) out.push_back(n + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class PosixChild final : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    // The handle goes: reap the child if it has ended, so it leaves no zombie.
    if (!status_) (void)try_wait();
  }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::variant<ChildStatus, OsError> try_wait() override {
    if (status_) return *status_;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r < 0) return errno_error(errno);
    if (r == 0) return ChildStatus{false, 0};
    record(raw);
    return *status_;
  }

  std::optional<OsError> terminate(std::int32_t) override {
    if (status_) return std::nullopt;
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return errno_error(errno);
    return std::nullopt;
  }

  std::optional<OsError> wait() override {
    while (!status_) {
      int raw = 0;
      const pid_t r = ::waitpid(pid_, &raw, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno);
      }
      record(raw);
    }
    return std::nullopt;
  }

 private:
  // A child ended by a signal reports the signal's number negated.
  void record(int raw) {
    status_ = ChildStatus{true, WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw)};
  }

  pid_t pid_;
  std::optional<ChildStatus> status_;
};

/// vfork + prctl(PR_SET_PDEATHSIG) + exec. vfork, since a fork of a process with a web view
/// loaded spends tens of milliseconds copying page tables. The child shares the shell's memory
/// until exec, so it only makes system calls on values prepared before; an exec failure comes
/// back through a close-on-exec pipe.
std::variant<pid_t, OsError> fork_exec(const SpawnSpec& spec, char* const argv[], char* const envp[], int out_fd,
                                       int err_fd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno_error(errno);
  Fd rd(pipe_fds[0]);
  Fd wr(pipe_fds[1]);
  const pid_t parent = ::getpid();
  const std::string cwd = spec.cwd.string();
  const std::string program = spec.program.string();
  const pid_t pid = ::vfork();
  if (pid < 0) return errno_error(errno);
  if (pid == 0) {
    int code = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) code = errno;
    if (!code && err_fd >= 0 && ::dup2(err_fd, 2) < 0) code = errno;
    if (!code && !cwd.empty() && ::chdir(cwd.c_str()) != 0) code = errno;
    if (!code) {
      ::execve(program.c_str(), argv, envp);
      code = errno;
    }
    (void)!::write(wr.fd, &code, sizeof code);
    ::_exit(127);
  }
  ::close(wr.fd);
  wr.fd = -1;
  int code = 0;
  ssize_t n;
  do {
    n = ::read(rd.fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return errno_error(code);
  }
  return pid;
}

std::variant<pid_t, OsError> posix_spawn_child(const SpawnSpec& spec, char* const argv[], char* const envp[],
                                               int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errno_error(rc);
  return pid;
}

std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

class PosixPlatformOS final : public PlatformOS {
 public:
  std::variant<std::unique_ptr<Child>, OsError> spawn(const SpawnSpec& spec) override {
    std::vector<std::string> args{spec.program.string()};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env = environment(spec.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    Fd out, err;
    if (spec.output_file) {
      out.fd = ::open(spec.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out.fd >= 0) {
        err.fd = ::fcntl(out.fd, F_DUPFD_CLOEXEC, 3);
        if (err.fd < 0) {
          ::close(out.fd);
          out.fd = -1;
        }
      }
    }
    auto started = spec.die_with_shell ? fork_exec(spec, argv.data(), envp.data(), out.fd, err.fd)
                                       : posix_spawn_child(spec, argv.data(), envp.data(), out.fd, err.fd);
    if (auto* e = std::get_if<OsError>(&started)) return *e;
    return std::unique_ptr<Child>(std::make_unique<PosixChild>(std::get<pid_t>(started)));
  }

  std::array<std::uint8_t, 32> random32() override {
    std::array<std::uint8_t, 32> out{};
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "getrandom");  // no token without randomness
      }
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

  std::variant<std::uint16_t, OsError> free_loopback_port() override {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return errno_error(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno_error(errno);
    socklen_t len = sizeof addr;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno_error(errno);
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
  }

  std::variant<fs::path, std::string> resource_dir() override {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "не удалось определить папку программы: " + os_error_text(ec.message(), ec.value());
    return exe.parent_path();
  }

  std::optional<DataDir> data_dir() override {
    fs::path base;
    std::string raw;
    if (auto xdg = getenv_text("XDG_DATA_HOME"); xdg && !xdg->empty()) {
      raw = *xdg;
      base = *xdg;
    } else if (auto home = getenv_text("HOME"); home && !home->empty()) {
      raw = *home;
      base = fs::path(*home) / ".local" / "share";
    } else {
      return std::nullopt;
    }
    DataDir d;
    d.path = base / "Orvel";
    d.text = path_text(d.path);
    d.unicode = core::text::is_valid_utf8(raw);
    return d;
  }

  std::string engine_file_name() const override { return "quillory"; }

  std::optional<std::string> env(const std::string& name) override { return getenv_text(name.c_str()); }

  void open_folder(const fs::path& folder) override {
    // sh starts xdg-open in the background and ends at once, so the opener is not the shell's
    // child and leaves no zombie; the folder is an argument, never part of the script.
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "xdg-open \"$1\" >/dev/null 2>&1 </dev/null &", "sh", folder.string()};
    auto started = spawn(spec);
    if (auto* child = std::get_if<std::unique_ptr<Child>>(&started)) (void)(*child)->wait();
  }

  std::optional<std::string> install_update(const fs::path& package) override {
    auto dir = resource_dir();
    if (auto* e = std::get_if<std::string>(&dir)) return *e;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "не удалось найти программу: " + ec.message();
    // Beside the target first, so the final rename stays on one file system.
    const fs::path next = exe.parent_path() / (exe.filename().string() + ".new");
    fs::copy_file(package, next, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(next, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, ec);
    if (!ec) fs::rename(next, exe, ec);
    if (ec) {
      fs::remove(next, ec);
      return "не удалось установить обновление: " + os_error_text(ec.message(), ec.value());
    }
    return std::nullopt;
  }
};

}  // namespace

std::string path_text(const fs::path& path) { return core::text::to_valid_utf8(path.string()); }

std::unique_ptr<PlatformOS> make_platform_os() { return std::make_unique<PosixPlatformOS>(); }

}  // namespace shell
