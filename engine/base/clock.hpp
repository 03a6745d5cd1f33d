// clock.hpp: the engine's clocks behind one injectable interface.
// `monotonic` (seconds, never goes back; key events and time-to-live), `perf_counter`
// (high-resolution seconds for latencies), `time` (seconds since the Unix epoch) and the
// local calendar time with its UTC offset. SystemClock is thread-safe; ManualClock is for
// tests (thread-safe too, values only move when the test says so). Nothing here throws.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace core {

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

}  // namespace core
