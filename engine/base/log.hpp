// log.hpp: the engine's logging facility, modelled on Python's logging module.
// Named loggers form a dot-separated hierarchy under the root ("orvel.config" -> "orvel"
// -> root); a record passes the originating logger's effective level, then goes to the
// handlers of that logger and of every ancestor (while `propagate` holds). Each handler has
// its own level, formatter and lock. Before any handler exists anywhere on the way, records
// of WARNING and above go to stderr as the bare message (Python's "last resort").
// Templates are filled by core::pyfmt when the record is made; a template logged without
// arguments is taken literally ("100%"), as logging does.
// Thread-safe: log from any thread; handlers serialise their output per record.
// Never throws into the caller: a failing template or handler is reported on stderr
// ("--- Logging error ---") and that record is lost for that handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/pyfmt.hpp"

namespace core::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

/// "DEBUG" … "CRITICAL", "NOTSET"; other values "Level N".
std::string level_name(int level);
/// The level of a name compared without case ("warn" and "fatal" included); the text is
/// not trimmed. nullopt for anything else.
std::optional<int> level_from_name(std::string_view name);

/// Line layout of the engine's outputs (console, file and ring share it).
inline constexpr std::string_view kLineFormat = "%(asctime)s %(levelname)-7s %(name)s: %(message)s";
inline constexpr std::string_view kConsoleDateFmt = "%H:%M:%S";
inline constexpr std::string_view kFileDateFmt = "%Y-%m-%d %H:%M:%S";
inline constexpr std::size_t kRotateAtBytes = 512000;  // the stored log format rotates here, not at 512 KiB
inline constexpr int kBackupCount = 2;
inline constexpr std::size_t kRingCapacity = 50;

/// One log record; the message is already filled in.
struct Record {
  double created = 0;  // seconds since the epoch
  int level = INFO;
  std::string name;     // logger name ("root" for the root logger)
  std::string message;  // template with its arguments filled in
  std::string exc_text; // error text and trace, empty when none
};

/// Python's logging.Formatter for %-style patterns: %(asctime)s %(levelname)s
/// %(levelno)d %(name)s %(message)s %(created)f %(msecs)d %(process)d, with flags/width.
/// Without a date pattern asctime is "YYYY-MM-DD HH:MM:SS,mmm".
class Formatter {
 public:
  explicit Formatter(std::string_view pattern = "%(message)s", std::optional<std::string> datefmt = std::nullopt);
  std::string format(const Record& r) const;
  std::string format_time(const Record& r) const;

 private:
  struct Segment {
    std::string literal;  // text before the field
    int field = -1;       // -1: no field (trailing literal)
    std::string spec;     // "%-7s" and so on
  };
  std::vector<Segment> segments_;
  std::optional<std::string> datefmt_;
};

class Handler {
 public:
  explicit Handler(int level = NOTSET);
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  int level() const { return level_; }
  void set_level(int level) { level_ = level; }
  void set_formatter(Formatter f);
  /// Writes the record under the handler's lock; failures are reported on stderr.
  void handle(const Record& r);

  /// Marks handlers installed by the engine's set-up, so a later set-up can find them.
  bool quillory = false;

 protected:
  virtual void emit(const Record& r) = 0;  // called with mu_ held
  std::string format(const Record& r) const { return formatter_.format(r); }
  mutable std::mutex mu_;

 private:
  std::atomic<int> level_;
  Formatter formatter_;
};

/// Writes each line to a C stream (stderr by default) and flushes it.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr, int level = NOTSET);

 protected:
  void emit(const Record& r) override;

 private:
  std::FILE* stream_;
};

class LogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Appends lines to a file in UTF-8 and rotates before a line would make a non-empty file
/// reach `max_bytes`: .1 -> .2 … (the oldest dropped), the file -> .1, a fresh file opened.
/// The size is read from the file before each record, so other writers are counted too.
/// Lines end with the platform's line break. The constructor opens the file and throws
/// LogFileError ("[Errno 13] Permission denied: '…'") when it cannot.
class RotatingFileHandler : public Handler {
 public:
  explicit RotatingFileHandler(std::filesystem::path path, std::size_t max_bytes = kRotateAtBytes,
                               int backup_count = kBackupCount, int level = NOTSET);
  ~RotatingFileHandler() override;
  const std::filesystem::path& path() const { return path_; }

 protected:
  void emit(const Record& r) override;

 private:
  void open_();
  void rollover_();
  std::filesystem::path path_;
  std::size_t max_bytes_;
  int backup_count_;
  std::FILE* file_ = nullptr;
};

/// Keeps the formatted texts of the latest records (WARNING and above by default), oldest
/// first; the formatter is the file line with the full date.
class RingBufferHandler : public Handler {
 public:
  explicit RingBufferHandler(long long capacity = static_cast<long long>(kRingCapacity), int level = WARNING);
  /// A copy of the kept texts, oldest first.
  std::vector<std::string> records() const;
  void clear();
  std::size_t capacity() const { return capacity_; }

 protected:
  void emit(const Record& r) override;

 private:
  std::size_t capacity_;
  std::deque<std::string> texts_;
};

/// Keeps whole records for tests; `lines` holds each formatted text.
class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(int level = NOTSET);
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  std::vector<std::string> lines() const;
  /// Messages of records at exactly `level`.
  std::vector<std::string> messages_at(int level) const;
  bool contains(std::string_view message_part) const;
  void clear();
  /// Blocks until at least n records arrived or the timeout passed; true if they did.
  bool wait_for_count(std::size_t n, double timeout_s) const;

 protected:
  void emit(const Record& r) override;

 private:
  std::vector<Record> records_;
  std::vector<std::string> lines_;
  mutable std::condition_variable cv_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  /// The first level set on the way up to the root.
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }
  void set_propagate(bool p) { propagate_ = p; }
  bool propagate() const { return propagate_; }
  Logger* parent() const { return parent_; }

  void add_handler(std::shared_ptr<Handler> h);
  void remove_handler(const std::shared_ptr<Handler>& h);
  std::vector<std::shared_ptr<Handler>> handlers() const;

  template <typename... A>
  void log(int level, std::string_view tmpl, const A&... args) {
    if (!is_enabled_for(level)) return;
    if constexpr (sizeof...(A) == 0) {
      log_filled_(level, std::string(tmpl), {});
    } else {
      const PyArg list[] = {PyArg(args)...};
      log_args_(level, tmpl, std::span<const PyArg>(list, sizeof...(A)), {});
    }
  }
  template <typename... A>
  void debug(std::string_view tmpl, const A&... args) { log(DEBUG, tmpl, args...); }
  template <typename... A>
  void info(std::string_view tmpl, const A&... args) { log(INFO, tmpl, args...); }
  template <typename... A>
  void warning(std::string_view tmpl, const A&... args) { log(WARNING, tmpl, args...); }
  template <typename... A>
  void error(std::string_view tmpl, const A&... args) { log(ERROR, tmpl, args...); }
  template <typename... A>
  void critical(std::string_view tmpl, const A&... args) { log(CRITICAL, tmpl, args...); }
  /// ERROR with the text of the exception being handled (call inside a catch block).
  template <typename... A>
  void exception(std::string_view tmpl, const A&... args) {
    log_exc(ERROR, std::current_exception(), tmpl, args...);
  }
  /// Any level with an exception's text appended under the message.
  template <typename... A>
  void log_exc(int level, std::exception_ptr error, std::string_view tmpl, const A&... args) {
    if (!is_enabled_for(level)) return;
    if constexpr (sizeof...(A) == 0) {
      log_filled_(level, std::string(tmpl), error);
    } else {
      const PyArg list[] = {PyArg(args)...};
      log_args_(level, tmpl, std::span<const PyArg>(list, sizeof...(A)), error);
    }
  }

  /// Hands a finished record to the handlers (this logger's, then the ancestors').
  void handle(const Record& r) const;

  Logger(std::string name, Logger* parent);

 private:
  void log_args_(int level, std::string_view tmpl, std::span<const PyArg> args, std::exception_ptr error);
  void log_filled_(int level, std::string message, std::exception_ptr error);

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  std::atomic<bool> propagate_{true};
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_;
};

/// The logger of a name, created on first use with its ancestors; "" and "root" give the
/// root logger (level WARNING until set). References stay valid for the process.
Logger& get(std::string_view name = "");
Logger& root();

/// The text logged under a record for an exception: "<type>: <message>"; an exception
/// thrown with std::throw_with_nested shows its cause first, as Python chains them.
std::string exception_text(std::exception_ptr error);

/// The clock that stamps records and turns them into local time (nullptr: the system clock).
/// For tests; the clock must outlive its use.
void set_clock(const Clock* clock);
const Clock& clock();

/// Attaches a CaptureHandler to a logger for the lifetime of the object and lowers that
/// logger's level to `level`; both are restored afterwards. For tests.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view logger = "", int level = DEBUG);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureHandler& operator*() const { return *handler_; }
  CaptureHandler* operator->() const { return handler_.get(); }

 private:
  Logger& logger_;
  int old_level_;
  std::shared_ptr<CaptureHandler> handler_;
};

/// The last `n` lines of a log file that carry " WARNING ", " ERROR  ", " ERROR " or
/// " CRITICAL ", in file order. Lines end at LF, CR LF or CR; undecodable bytes become
/// U+FFFD; a file that cannot be read gives an empty list.
std::vector<std::string> read_recent_errors(const std::filesystem::path& file, std::size_t n = 15);

}  // namespace core::log
