// log.cpp: loggers, the record path and the standard handlers.
#include "base/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <typeinfo>

#include "base/demangle.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace core::log {

namespace fs = std::filesystem;

namespace {

// Null stands for the system clock, so nothing has to be set before the first record. The pointer
// is borrowed, and atomic so it can be swapped while other threads log.
std::atomic<const Clock*> g_clock{nullptr};

// Text files get the platform's line breaks, inside a record too.
std::string _with_line_ends(std::string s) {
  std::string out = with_line_ends(std::move(s));
  out += kLineEnd;
  return out;
}

// Python's Handler.handleError: a report on stderr, the caller never sees the failure.
void _report_failure(const Record& r, std::string_view what) {
  // Built whole and written with one fwrite, so reports from several threads do not mix. It goes
  // straight to stderr because a logger could lead back to the failing handler.
  std::string msg = "--- Logging error ---\n";
  msg += what;
  msg += "\nMessage: ";
  msg += text::repr(r.message);
  msg += "\nLogger: ";
  msg += r.name;
  msg += '\n';
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
}

// The values index the name table in _field_of, so both must keep the same order, with kFieldCount
// last as the table's size.
enum Field { kAsctime, kLevelname, kLevelno, kName, kMessage, kCreated, kMsecs, kProcess, kFieldCount };

int _field_of(std::string_view key) {
  static constexpr std::string_view names[] = {"asctime", "levelname", "levelno", "name",
                                               "message", "created",   "msecs",   "process"};
  for (int i = 0; i < kFieldCount; ++i)
    if (names[i] == key) return i;
  // The Formatter constructor takes -1 as "not a field" and keeps the text as it stands.
  return -1;
}

}  // namespace

// --- Levels ---------------------------------------------------------------------------------

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

std::optional<int> level_from_name(std::string_view name) {
  // The "Level N" texts that level_name makes for other numbers are not read back: "Level 25"
  // gives nullopt.
  const std::string up = text::ascii_upper(name);
  if (up == "NOTSET") return NOTSET;
  if (up == "DEBUG") return DEBUG;
  if (up == "INFO") return INFO;
  if (up == "WARNING" || up == "WARN") return WARNING;
  if (up == "ERROR") return ERROR;
  if (up == "CRITICAL" || up == "FATAL") return CRITICAL;
  return std::nullopt;
}

// --- Clock ----------------------------------------------------------------------------------

void set_clock(const Clock* c) { g_clock.store(c); }

const Clock& clock() {
  // Loaded once into a local, so a set_clock(nullptr) between the test and the use cannot yield a
  // null dereference.
  const Clock* c = g_clock.load();
  return c ? *c : system_clock();
}

// --- Formatter ------------------------------------------------------------------------------

Formatter::Formatter(std::string_view pattern, std::optional<std::string> datefmt) : datefmt_(std::move(datefmt)) {
  // Cuts the pattern into segments, each a literal followed by one field. "%(levelname)-7s
  // %(name)s" becomes {"", levelname, "%-7s"}, {" ", name, "%s"} and a closing empty literal.
  std::string literal;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '(') {
      const std::size_t close = pattern.find(')', i + 2);
      if (close != std::string_view::npos) {
        const int field = _field_of(pattern.substr(i + 2, close - i - 2));
        std::size_t j = close + 1;
        while (j < pattern.size() && std::string_view("-+ #0123456789.").find(pattern[j]) != std::string_view::npos) ++j;
        // An unknown name, or a pattern that ends before the conversion character, falls through:
        // the '%' is copied as plain text and scanning goes on right after it.
        if (field >= 0 && j < pattern.size()) {
          std::string spec = "%";
          // The length j - close takes in the conversion character at j. For "%(levelname)-7s",
          // close is 11 and j is 14, so three characters, "-7s", are taken.
          spec += pattern.substr(close + 1, j - close);  // flags, width, precision, conversion
          segments_.push_back({std::move(literal), field, std::move(spec)});
          // A moved-from string has unspecified content, so it is emptied before the next literal
          // is gathered.
          literal.clear();
          i = j + 1;
          continue;
        }
      }
    }
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      literal.push_back('%');
      i += 2;
      continue;
    }
    literal.push_back(pattern[i++]);
  }
  // The tail is stored even when empty; field -1 tells format() to stop after the literal.
  segments_.push_back({std::move(literal), -1, {}});
}

std::string Formatter::format_time(const Record& r) const {
  // Local time comes from the clock installed when the record is formatted, which may differ from
  // the one that stamped it.
  const LocalTime lt = clock().local_time(r.created);
  if (datefmt_) return lt.format(*datefmt_);
  char ms[16];
  // Integer division cuts rather than rounds: 7500 microseconds give ",007" and 999999 give
  // ",999", so the milliseconds never carry into the seconds.
  std::snprintf(ms, sizeof ms, ",%03d", lt.microsecond / 1000);
  return lt.format("%Y-%m-%d %H:%M:%S") + ms;
}

namespace {

// "%s" and "%-Ns" of a text need no general formatting; they are nearly every field.
bool _fast_text_field(std::string& out, const std::string& spec, std::string_view value) {
  if (spec == "%s") {
    out += value;
    return true;
  }
  // The shortest padded form is four characters, as in "%-7s". A false result leaves `out`
  // untouched, which format() relies on when it then takes the general path.
  if (spec.size() < 4 || spec[1] != '-' || spec.back() != 's') return false;
  std::size_t width = 0;
  for (std::size_t k = 2; k + 1 < spec.size(); ++k) {
    if (spec[k] < '0' || spec[k] > '9') return false;
    width = width * 10 + static_cast<std::size_t>(spec[k] - '0');
  }
  out += value;
  // Padding is counted by text::length, not by bytes. With width 7, "INFO" gets three spaces,
  // while the eight letters of "CRITICAL" are kept whole.
  const std::size_t len = text::length(value);
  if (len < width) out.append(width - len, ' ');
  return true;
}

}  // namespace

std::string Formatter::format(const Record& r) const {
  std::string out;
  out.reserve(r.message.size() + 64);
  for (const Segment& s : segments_) {
    out += s.literal;
    if (s.field < 0) continue;
    switch (s.field) {
      case kAsctime:
        // This `continue` belongs to the segment loop, so a field written by the fast path skips
        // the general formatting below; `break` leads into it.
        if (_fast_text_field(out, s.spec, format_time(r))) continue;
        break;
      case kLevelname:
        if (_fast_text_field(out, s.spec, level_name(r.level))) continue;
        break;
      case kName:
        if (_fast_text_field(out, s.spec, r.name)) continue;
        break;
      case kMessage:
        if (_fast_text_field(out, s.spec, r.message)) continue;
        break;
      default: break;
    }
    PyArg arg;
    switch (s.field) {
      case kAsctime: arg = format_time(r); break;
      case kLevelname: arg = level_name(r.level); break;
      case kLevelno: arg = r.level; break;
      case kName: arg = r.name; break;
      case kMessage: arg = std::string_view(r.message); break;
      case kCreated: arg = r.created; break;
      // The fraction of the second in whole milliseconds, held as a double: 12.25 gives 250.0.
      case kMsecs: arg = std::floor((r.created - std::floor(r.created)) * 1000.0); break;
      case kProcess: arg = static_cast<std::int64_t>(::getpid()); break;
      default: break;
    }
    out += pyfmt_v(s.spec, std::span<const PyArg>(&arg, 1));
  }
  if (!r.exc_text.empty()) {
    // The error text starts on its own line, without a blank line when the message already ends in
    // a break.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out += r.exc_text;
  }
  return out;
}

// --- Handlers ---------------------------------------------------------------------------------

Handler::Handler(int level) : level_(level), formatter_() {}

void Handler::set_formatter(Formatter f) {
  // Another thread may be formatting with the old formatter inside emit, so the swap waits for the
  // same lock.
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

void Handler::handle(const Record& r) {
  try {
    // The lock lives inside the try block, so it is released before a failure is reported. mu_ is
    // not recursive: an emit must not call handle or set_formatter on its own handler.
    std::lock_guard lock(mu_);
    emit(r);
  } catch (const std::exception& e) {
    _report_failure(r, exception_text(std::current_exception()));
  } catch (...) {
    _report_failure(r, "unknown error");
  }
}

// The stream is borrowed: it is not closed here and must outlive the handler.
StreamHandler::StreamHandler(std::FILE* stream, int level) : Handler(level), stream_(stream) {}

void StreamHandler::emit(const Record& r) {
  std::string line = format(r);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size())
    throw std::runtime_error("write to stream failed");
  std::fflush(stream_);
}

RotatingFileHandler::RotatingFileHandler(fs::path path, std::size_t max_bytes, int backup_count, int level)
    : Handler(level), path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  set_formatter(Formatter(kLineFormat, std::string(kFileDateFmt)));
  // If this throws, the destructor does not run, but file_ is still null then and nothing is left
  // open.
  open_();
}

RotatingFileHandler::~RotatingFileHandler() {
  // file_ is null when a rollover closed the old file and could not open the new one.
  if (file_) std::fclose(file_);
}

void RotatingFileHandler::open_() {
  // Append mode puts each write at the file's current end, even after other writers; binary mode
  // keeps the line breaks exactly as _with_line_ends made them.
  file_ = open_c_file(path_, "ab");
  if (!file_) throw LogFileError(os_error_text(errno, path_));
}

void RotatingFileHandler::rollover_() {
  if (file_) {
    std::fclose(file_);
    // Cleared at once because open_ below may throw; emit then sees null and tries to open again,
    // and the destructor does not close twice.
    file_ = nullptr;
  }
  // Filesystem errors are collected here and not acted on. If the file cannot be moved, open_
  // appends to it again and the record is still written.
  std::error_code ec;
  auto backup = [&](int i) {
    fs::path p = path_;
    // `+=` on a path adds no separator, so "app.log" becomes "app.log.1".
    p += "." + std::to_string(i);
    return p;
  };
  // Goes from the highest number down so that no backup is overwritten before it has moved. With
  // three backups: .2 to .3, .1 to .2, then the file itself to .1. With one backup the loop does
  // not run.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    const fs::path src = backup(i), dst = backup(i + 1);
    if (fs::exists(src, ec)) {
      fs::remove(dst, ec);
      fs::rename(src, dst, ec);
    }
  }
  if (backup_count_ > 0) {
    const fs::path dst = backup(1);
    fs::remove(dst, ec);
    fs::rename(path_, dst, ec);
  } else {
    // Without backups the full file is simply dropped.
    fs::remove(path_, ec);
  }
  open_();
}

void RotatingFileHandler::emit(const Record& r) {
  // Formatted before the file is touched, so a formatting failure cannot trigger a rollover. The
  // size test below then counts the line breaks as they will be written.
  const std::string line = _with_line_ends(format(r));
  if (!file_) open_();
  // A limit of 0 turns rotation off.
  if (max_bytes_ > 0) {
    // An append stream need not report the end before its first write, and other writers may have
    // added to the file, so the end is sought each time.
    std::fseek(file_, 0, SEEK_END);
    const long pos = std::ftell(file_);
    // With a limit of 512000 and 511900 bytes present, a line of 99 bytes stays and one of 100
    // rotates. An empty file is not rotated, so an overlong line still gets written; a failed
    // ftell (-1) skips rotation too.
    if (pos > 0 && static_cast<std::size_t>(pos) + line.size() >= max_bytes_) rollover_();
  }
  // Flushing here makes a write error surface for the record that met it, not for a later one.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
    throw LogFileError(os_error_text(errno, path_));
}

RingBufferHandler::RingBufferHandler(long long capacity, int level)
    : Handler(level), capacity_(static_cast<std::size_t>(std::max(1LL, capacity))) {
  set_formatter(Formatter(kLineFormat, std::string(kFileDateFmt)));
}

void RingBufferHandler::emit(const Record& r) {
  std::string text = format(r);
  // The capacity is at least 1, so a full deque is not empty here. The text is already formatted,
  // so a failure there costs no older entry.
  if (texts_.size() >= capacity_) texts_.pop_front();
  texts_.push_back(std::move(text));
}

std::vector<std::string> RingBufferHandler::records() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the lock is released.
  return {texts_.begin(), texts_.end()};
}

void RingBufferHandler::clear() {
  std::lock_guard lock(mu_);
  texts_.clear();
}

CaptureHandler::CaptureHandler(int level) : Handler(level) {
  set_formatter(Formatter(kLineFormat, std::string(kFileDateFmt)));
}

void CaptureHandler::emit(const Record& r) {
  // Formatting comes first: if it throws, neither list has grown, and lines_ and records_ keep
  // matching indexes.
  lines_.push_back(format(r));
  records_.push_back(r);
  // Waiters wake while handle still holds mu_, and recheck their count once it is released.
  cv_.notify_all();
}

std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureHandler::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureHandler::messages_at(int level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level == level) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureHandler::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool CaptureHandler::contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  // Searches the messages alone, not the exception text or the formatted line.
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(part) != std::string::npos; });
}

void CaptureHandler::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  lines_.clear();
}

bool CaptureHandler::wait_for_count(std::size_t n, double timeout_s) const {
  std::unique_lock lock(mu_);
  // The wait releases mu_ so records can arrive. The count is tested first, so it returns at once
  // when enough are there, and a clear() in between lowers it again.
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return records_.size() >= n; });
}

// --- Loggers ----------------------------------------------------------------------------------

namespace {

// `mu` guards the map. std::less<> allows lookup by string_view without building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger* root = nullptr;
};

Registry& _registry() {
  // A function-local static is initialised once even when several threads arrive together. Since
  // it is not destroyed, loggers still work in destructors that run at exit.
  static Registry* reg = [] {
    auto* r = new Registry;  // lives for the whole process, like the loggers it holds
    auto root = std::make_unique<Logger>("root", nullptr);
    root->set_level(WARNING);
    r->root = root.get();
    r->loggers.emplace("", std::move(root));
    return r;
  }();
  return *reg;
}

// Call with reg.mu held; it recurses on itself, not through get(), which would lock the same mutex
// twice. A first "a.b.c" creates "a", then "a.b", then "a.b.c", so parents exist before their
// children.
Logger& _get_locked(Registry& reg, std::string_view name) {
  if (name.empty() || name == "root") return *reg.root;
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return *it->second;
  const std::size_t dot = name.rfind('.');
  Logger& parent = dot == std::string_view::npos ? *reg.root : _get_locked(reg, name.substr(0, dot));
  auto logger = std::make_unique<Logger>(std::string(name), &parent);
  // Taken before the move below; the logger itself stays at its address while ownership passes to
  // the map.
  Logger& ref = *logger;
  reg.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

// Python's lastResort: WARNING and above, bare message, on stderr.
void _last_resort(const Record& r) {
  if (r.level < WARNING) return;
  std::string line = r.message;
  if (!r.exc_text.empty()) {
    line += '\n';
    line += r.exc_text;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The handler list starts empty but not null, so the other methods dereference it unchecked.
Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent),
      handlers_(std::make_shared<const std::vector<std::shared_ptr<Handler>>>()) {}

Logger& get(std::string_view name) {
  Registry& reg = _registry();
  std::lock_guard lock(reg.mu);
  return _get_locked(reg, name);
}

Logger& root() { return get(""); }

int Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent_) {
    // Relaxed order is enough, as the level guards no other data. Under a root at WARNING, a
    // logger left at NOTSET yields 30.
    const int lv = l->level_.load(std::memory_order_relaxed);
    if (lv != NOTSET) return lv;
  }
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
  std::lock_guard lock(mu_);
  if (std::find(handlers_->begin(), handlers_->end(), h) != handlers_->end()) return;
  // A published list is not changed; a new copy replaces it. That lets handle() walk its own
  // snapshot without the lock.
  auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
  next->push_back(std::move(h));
  handlers_ = std::move(next);
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
  std::lock_guard lock(mu_);
  // A record already on its way may still reach the removed handler, which its snapshot keeps
  // alive.
  auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
  next->erase(std::remove(next->begin(), next->end(), h), next->end());
  handlers_ = std::move(next);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mu_);
  return *handlers_;
}

void Logger::handle(const Record& r) const {
  // Counts handlers met, even those whose level rejects the record, so a filtered record does not
  // fall through to stderr. Ancestors' own levels are not consulted on the way up.
  std::size_t found = 0;
  for (const Logger* l = this; l; l = l->parent_) {
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> hs;
    {
      // Held just long enough to copy the pointer, so a slow handler does not block changes to the
      // list.
      std::lock_guard lock(l->mu_);
      hs = l->handlers_;
    }
    for (const auto& h : *hs) {
      ++found;
      if (r.level >= h->level()) h->handle(r);
    }
    // Checked after this logger's own handlers have run: turning propagation off cuts off the
    // ancestors alone.
    if (!l->propagate_) break;
  }
  if (found == 0) _last_resort(r);
}

void Logger::log_args_(int level, std::string_view tmpl, std::span<const PyArg> args, std::exception_ptr error) {
  std::string message;
  try {
    message = pyfmt_v(tmpl, args);
  } catch (const std::exception& e) {
    // This record serves the report alone, with the unfilled template as its message; it goes to
    // no handler.
    Record r;
    r.level = level;
    r.name = name_;
    r.message = std::string(tmpl);
    _report_failure(r, std::string("PyFmtError: ") + e.what());
    return;
  }
  log_filled_(level, std::move(message), error);
}

void Logger::log_filled_(int level, std::string message, std::exception_ptr error) {
  Record r;
  // Stamped once, before the handlers run, so they all see the same time.
  r.created = clock().time();
  r.level = level;
  r.name = name_;
  r.message = std::move(message);
  if (error) r.exc_text = exception_text(error);
  handle(r);
}

namespace {

// "<type>: <message>" of one exception; its nested cause, if any, through `cause`.
std::string _one_exception(std::exception_ptr error, std::exception_ptr& cause) {
  // Reset first, so that an exception without a nested cause ends the loop in exception_text.
  cause = nullptr;
  try {
    // Needs a non-null pointer, which the loop in exception_text checks. Rethrowing is how the
    // type and message of a stored exception are reached.
    std::rethrow_exception(error);
  } catch (...) {
    std::string type = "unknown exception";
    if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
      type = demangle(ti->name());
    }
    try {
      throw;
    } catch (const std::exception& e) {
      // std::throw_with_nested throws an object that also derives from std::nested_exception,
      // hence the cross-cast. nested_ptr is null if no exception was being handled at that time.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
      return type + ": " + e.what();
    } catch (...) {
      // Not a std::exception: the type is all there is to tell.
      return type;
    }
  }
}

}  // namespace

std::string exception_text(std::exception_ptr error) {
  if (!error) return "NoneType: None";
  // Causes first, like Python's chained tracebacks (std::throw_with_nested builds the chain).
  std::vector<std::string> chain;
  // chain[0] is the outermost error. At most 16 are followed; deeper causes are left out.
  for (int depth = 0; error && depth < 16; ++depth) {
    std::exception_ptr cause;
    chain.push_back(_one_exception(error, cause));
    error = cause;
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += "\n\nThe above exception was the direct cause of the following exception:\n\n";
    out += *it;
  }
  return out;
}

// --- Capture for tests ---------------------------------------------------------------------

ScopedCapture::ScopedCapture(std::string_view logger, int level)
    : logger_(get(logger)), old_level_(logger_.level()), handler_(std::make_shared<CaptureHandler>()) {
  // The old level was already read in the initialiser list, so NOTSET is restored as such. Other
  // handlers on the way still receive the records.
  logger_.set_level(level);
  logger_.add_handler(handler_);
}

ScopedCapture::~ScopedCapture() {
  logger_.remove_handler(handler_);
  logger_.set_level(old_level_);
}

// --- Reading the file back -------------------------------------------------------------------

std::vector<std::string> read_recent_errors(const fs::path& file, std::size_t n) {
  const std::optional<std::string> bytes = try_read_file(file);
  if (!bytes) return {};
  // The line format pads the level to seven characters with spaces around it. The match is made
  // anywhere in the line, so a message holding " ERROR " counts too, while continuation lines
  // without a marker are dropped.
  static constexpr std::string_view kMarkers[] = {" WARNING ", " ERROR  ", " ERROR ", " CRITICAL "};
  std::vector<std::string> kept;
  for (std::string& line : text::split_lf_cr(text::to_valid_utf8(*bytes))) {
    const bool hit = std::any_of(std::begin(kMarkers), std::end(kMarkers),
                                 [&](std::string_view m) { return line.find(m) != std::string::npos; });
    if (hit) kept.push_back(std::move(line));
  }
  // The size test keeps the iterator arithmetic in range. With 20 hits and n = 15 the first five
  // go; n = 0 removes all.
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  return kept;
}

}  // namespace core::log
