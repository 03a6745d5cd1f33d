// clock.hpp: the engine's clocks behind one injectable interface, and its calendar.
// `monotonic` (seconds, never goes back; key events and time-to-live), `perf_counter`
// (high-resolution seconds for latencies), `time` (seconds since the Unix epoch) and the
// local calendar time with its UTC offset. SystemClock is thread-safe; ManualClock is for
// tests (thread-safe too, values only move when the test says so). The calendar part is
// dates without a zone (CivilDate) and the reading of ISO 8601 time stamps as the history
// stores them. Nothing here throws.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace core {

/// A calendar date without time zone (proleptic Gregorian calendar).
struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;

  /// Days since 1970-01-01.
  long long days() const;
  static CivilDate from_days(long long days);
  /// Monday 0 … Sunday 6.
  int weekday() const;
  CivilDate plus_days(long long n) const { return from_days(days() + n); }
  /// "YYYY-MM-DD".
  std::string iso() const;
  /// The current date of the machine's local clock.
  static CivilDate today();

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

/// A broken-down local time with its offset from UTC (like datetime.now().astimezone()).
struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  int utc_offset_s = 0;  // east of UTC positive
  int weekday = 3;       // Monday 0 … Sunday 6 (Python's weekday())
  int yearday = 1;       // 1 … 366

  /// "2026-12-21T22:05:53+03:00" (isoformat(timespec="seconds")).
  std::string iso_seconds() const;
  /// "2026-12-21"
  std::string date_text() const;
  CivilDate date() const { return {year, month, day}; }
  /// strftime-style formatting of %Y %m %d %H %M %S %y %j %a %b %A %B %z %% (C locale).
  std::string format(std::string_view pattern) const;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() const = 0;
  virtual double perf_counter() const = 0;
  virtual double time() const = 0;
  /// The local time of an epoch reading.
  virtual LocalTime local_time(double epoch_s) const = 0;
  LocalTime now_local() const { return local_time(time()); }
  std::string now_iso() const { return now_local().iso_seconds(); }
};

class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  double perf_counter() const override;
  double time() const override;
  LocalTime local_time(double epoch_s) const override;
};

/// A clock that moves only when told. Local time uses the fixed `utc_offset_s`.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double epoch_s = 1'766'000'000.0, int utc_offset_s = 0, double monotonic_s = 1000.0);
  double monotonic() const override;
  double perf_counter() const override;
  double time() const override;
  LocalTime local_time(double epoch_s) const override;

  /// Moves every reading forward by `seconds`.
  void advance(double seconds);
  void set_time(double epoch_s);
  void set_monotonic(double s);
  void set_utc_offset(int seconds);

 private:
  mutable std::mutex mu_;
  double epoch_s_;
  int offset_s_;
  double mono_s_;
};

/// The process-wide system clock.
const Clock& system_clock();

/// The local time of an epoch reading with a fixed offset (pure calendar arithmetic).
LocalTime local_time_with_offset(double epoch_s, int utc_offset_s);

// --- ISO 8601 time stamps ("2026-12-21T22:05:53+03:00", "2026-12-21", "2026-12-21 09:26") ----
// The forms Python's datetime.fromisoformat reads: a date, optionally followed by any one
// character, a time of day HH[:MM[:SS[.f…]]] and an offset (Z, ±HH:MM[:SS[.f…]] or ±HHMM).

/// The date written in the first ten characters of `stamp` (a real calendar day), or absent.
std::optional<CivilDate> iso_date_prefix(std::string_view stamp);
/// Whether what follows the date of `stamp` is a valid time of day (or nothing).
bool iso_time_suffix_ok(std::string_view stamp);
/// The calendar day written in a stamp (the offset is not applied); absent for other text.
std::optional<CivilDate> parse_iso_day(std::string_view stamp);
/// "HH:MM" written in a stamp parse_iso_day accepts: "00:00" for a date alone, minute "00"
/// when only the hour is written; empty for any other text.
std::string iso_hour_minute(std::string_view stamp);

}  // namespace core
