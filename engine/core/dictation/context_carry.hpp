// context_carry.hpp: remembers the last few texts inserted into each application and hands
// their tail to the next dictation into that application as the end of the recognition
// prompt. Memory only: nothing is written to disk; old text expires after a time-to-live.
//
// Threading: safe from several threads (one mutex guards the store).
// Failure: none; every operation returns at once.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

/// The application key of a window title: the part after the first title separator found
/// (" — ", " – ", " - ", in that order; after its last occurrence), lower case, at most 64
/// characters; "default" for an empty or missing title.
std::string app_key(const std::optional<std::string>& window_title);

class ContextCarry {
 public:
  using TimeFn = std::function<double()>;

  struct Options {
    bool enabled = false;
    long long max_chars = 240;
    long long max_entries = 4;
    double ttl_s = 300.0;
    TimeFn time_fn = {};  // empty: the monotonic clock in seconds
  };

  explicit ContextCarry(Options options);
  ContextCarry() : ContextCarry(Options{}) {}

  /// Remembers an inserted text (trimmed; blank text is ignored) for the title's application.
  void remember(const std::optional<std::string>& window_title, std::string_view text);
  /// The tail of the application's fresh texts, at most `max_chars` characters, beginning on
  /// a whole word; empty text when there is none.
  std::string hint(const std::optional<std::string>& window_title);
  void clear();

  /// Number of applications that hold a queue (for tests).
  std::size_t app_count() const;

  const bool enabled;
  const long long max_chars;
  const long long max_entries;
  const double ttl_s;

 private:
  TimeFn time_;
  mutable std::mutex lock_;
  std::map<std::string, std::deque<std::pair<double, std::string>>> by_app_;
};

}  // namespace core
