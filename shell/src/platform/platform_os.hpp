// platform_os.hpp: the operating-system services the shell needs, behind one interface so the
// logic runs over a fake in tests. Implementations: posix/ (posix_spawn, getrandom, kill and
// waitpid, xdg-open) and win32/ (CreateProcessW, BCryptGenRandom, TerminateProcess, explorer);
// CMake builds the one that fits the target.
//
// Threading: every call may come from any thread; a `Child` is used under its owner's lock.
// Failure: a failed operating-system call comes back as an `OsError` whose text is the
// system's message, " (os error N)" appended; only `random32` throws, when the system has no
// secure random source (no token can be made then).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace shell {

/// A failed call: `code` is the system's error number (errno or GetLastError), 0 when the
/// failure has no code; `message` already ends with " (os error N)" when there is one.
struct OsError {
  int code = 0;
  std::string message;
};

/// "<system message> (os error N)", the text of an operating-system error.
std::string os_error_text(const std::string& system_message, int code);

/// Running, or ended with its exit code (the code's 32 bits read as a signed integer).
struct ChildStatus {
  bool ended = false;
  std::int32_t exit_code = 0;
};

/// A started child process; the handle is released when the object goes.
class Child {
 public:
  virtual ~Child() = default;
  virtual std::uint32_t pid() const = 0;
  /// Asks without waiting whether the child has ended; an error when the system cannot say.
  virtual std::variant<ChildStatus, OsError> try_wait() = 0;
  /// Ends the child with `exit_code` where the system can set one (Windows); a child that
  /// has already ended counts as ended.
  virtual std::optional<OsError> terminate(std::int32_t exit_code) = 0;
  /// Waits for the child to end, without a time limit.
  virtual std::optional<OsError> wait() = 0;
};

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  /// Added to (or replacing in) the shell's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  /// When set: created or emptied, opened so others may read it while the child writes, and
  /// given to the child as both standard output and standard error (one shared position).
  /// A failure to open it is ignored and the child starts without capture.
  std::optional<std::filesystem::path> output_file;
  /// The child ends when the shell ends, however the shell ends (a job object with
  /// kill-on-close on Windows, the parent-death signal on Linux).
  bool die_with_shell = false;
};

/// The data folder, with its path as UTF-8 text (unrepresentable characters as U+FFFD);
/// `unicode` is false when the variable it came from was not valid Unicode.
struct DataDir {
  std::filesystem::path path;
  std::string text;
  bool unicode = true;
};

class PlatformOS {
 public:
  virtual ~PlatformOS() = default;

  /// Starts the program without a console window; standard input is the shell's own.
  virtual std::variant<std::unique_ptr<Child>, OsError> spawn(const SpawnSpec& spec) = 0;
  /// 32 bytes from the system's secure random source.
  virtual std::array<std::uint8_t, 32> random32() = 0;
  /// Binds 127.0.0.1 port 0, reads the port the system gave, closes the listener.
  virtual std::variant<std::uint16_t, OsError> free_loopback_port() = 0;
  /// The folder of the shell's own executable, or the reason it cannot be found.
  virtual std::variant<std::filesystem::path, std::string> resource_dir() = 0;
  /// The per-user data folder (%APPDATA%\Orvel; $XDG_DATA_HOME/Orvel or ~/.local/share/Orvel),
  /// none when the variables it comes from are not set.
  virtual std::optional<DataDir> data_dir() = 0;
  /// The file name of the engine executable inside the engine folder.
  virtual std::string engine_file_name() const = 0;
  /// An environment variable as UTF-8; nullopt when it is not set (an empty value is set).
  virtual std::optional<std::string> env(const std::string& name) = 0;
  /// Opens the folder in the system's file manager, not waiting for it; failures ignored.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  /// Installs a verified update package: on Windows its installer starts in passive mode (an
  /// ".msi" through msiexec, an ".exe" with "/P"); on Linux the package is the shell's new
  /// executable and replaces the running one's file. An error text when that failed.
  virtual std::optional<std::string> install_update(const std::filesystem::path& package) = 0;
};

/// A path as UTF-8 text, characters that cannot be represented replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The implementation for the system the shell was built for.
std::unique_ptr<PlatformOS> make_platform_os();

}  // namespace shell
