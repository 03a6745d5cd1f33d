// single_instance.hpp: one running shell per user: a lock file held for the process's life and
// a local socket beside it on which the running instance hears a second start.
// Threading: the owner's event loop. Failure: when the lock cannot even be created the shell
// runs as the primary instance (a second start is then not detected).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

class SingleInstance {
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  /// Takes the lock for `app_id` in $XDG_RUNTIME_DIR (else the temporary folder).
  explicit SingleInstance(const std::string& app_id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return lock_fd_ >= 0 || !lock_path_ok_; }
  /// From a second instance: hands the arguments and working folder to the running one.
  void forward(const std::vector<std::string>& args);
  /// In the primary: listens for second starts on the GLib main loop.
  void listen(Handler handler);

 private:
  std::string socket_path_;
  int lock_fd_ = -1;
  bool lock_path_ok_ = true;
  int listen_fd_ = -1;
  unsigned watch_id_ = 0;
  Handler handler_;
};

}  // namespace shell
