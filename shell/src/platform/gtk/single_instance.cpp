/*
 * Decides by a non-blocking file lock which process is primary, and carries a later start's
 * arguments to it over a Unix stream socket as one JSON object. The constructor takes the lock
 * before it touches the socket path; listen() then accepts connections on the GLib main loop,
 * while forward() is the client side. Closing the connection marks the end of the message, so no
 * length is sent.
 */
#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

namespace shell {

namespace {

std::string runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return d;
  // The user id keeps users apart in a shared temporary folder: uid 1000 gets "quillory-1000".
  const std::string dir = std::filesystem::temp_directory_path().string() + "/quillory-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte short of the zeroed buffer, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& app_id) {
  const std::string dir = runtime_dir();
  socket_path_ = dir + "/" + app_id + ".sock";
  const std::string lock_path = dir + "/" + app_id + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    lock_path_ok_ = false;
    return;
  }
  // Returning here leaves lock_fd_ at -1 with lock_path_ok_ true, the one combination for which
  // primary() is false.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  // Held open until the destructor: the kernel drops the lock with the descriptor, even after a
  // crash, so a leftover lock file blocks nobody.
  lock_fd_ = fd;
  // The lock is ours: a socket left by an instance that crashed is stale.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socket_address(socket_path_);
  if (listen_fd_ >= 0 && (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                          ::listen(listen_fd_, 8) != 0)) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() {
  if (watch_id_) g_source_remove(watch_id_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released last: were it freed before the unlink, a new primary could bind the path and lose its
  // socket file.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::forward(const std::vector<std::string>& args) {
  char cwd[4096] = {};
  nlohmann::json msg{{"args", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
  // Arguments need not be UTF-8; with replace, dump() substitutes U+FFFD for bad bytes instead of
  // throwing.
  const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The running instance may still be binding its socket: try for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr = socket_address(socket_path_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t sent = 0;
      while (sent < text.size()) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return;
    }
    ::close(fd);
    // 50 tries 40 ms apart: about 2 s, then the message is dropped silently.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

void SingleInstance::listen(Handler handler) {
  if (listen_fd_ < 0) return;
  handler_ = std::move(handler);
  watch_id_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return G_SOURCE_CONTINUE;
        // A second instance writes one short message and closes; bound the read anyway.
        std::string text;
        // Size is checked before each read, so text can pass 1 MiB by up to 4095 bytes.
        char buf[4096];
        ssize_t n;
        while (text.size() < 1 << 20 && (n = ::read(conn, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(conn);
        std::vector<std::string> args;
        std::string cwd;
        try {
          const auto msg = nlohmann::json::parse(text);
          args = msg.value("args", std::vector<std::string>{});
          cwd = msg.value("cwd", std::string());
        } catch (const std::exception&) {
          // A garbled message still counts as a second start.
        }
        if (self->handler_) self->handler_(args, cwd);
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace shell
