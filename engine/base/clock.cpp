// clock.cpp: std::chrono clocks and localtime_r for the zone's offset.
#include "base/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

namespace core {

namespace {

// Turns epoch seconds into calendar fields and back, prints them and checks ISO 8601 stamps, with
// its own arithmetic and fixed English names, so the process locale plays no part. The system
// supplies just the current readings and the zone's offset. Both clocks pass an epoch and an
// offset to local_time_with_offset, which splits days from seconds and gets the date from
// CivilDate::from_days. Stamps are checked in two steps, the ten-byte date and then what follows
// it. Weekdays count from Monday as 0, the order of the name tables.
constexpr const char* kDayAbbr[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kDayName[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonName[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};

// The sign is taken off first, so the divisions work on a positive number: -16200 gives "-04:30",
// or "-0430" without the colon. Seconds appear just when the offset is not a whole minute.
std::string _offset_text(int off, bool colon) {
  const char sign = off < 0 ? '-' : '+';
  const int a = off < 0 ? -off : off;
  char buf[32];
  if (a % 60)
    std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d:%02d" : "%c%02d%02d%02d", sign, a / 3600, a / 60 % 60, a % 60);
  else
    std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, a / 3600, a / 60 % 60);
  return buf;
}

bool _leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks the length before reading, so callers may pass a position past the end and get false.
// ASCII digits alone count.
bool _digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: _digits must have accepted the same range first.
int _num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The month must be 1 to 12, as it indexes the table unchecked.
int _days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && _leap(y) ? 29 : kDays[m - 1];
}

/// HH[:MM[:SS[.f…]]] starting at `at`; returns the position after it or npos.
std::size_t _time_end(std::string_view s, std::size_t at) {
  // Hour 24 and second 60 are refused. For "14:05:09.5" from 0 the position moves to 2, 5, 8 and
  // then 10, the end.
  if (!_digits(s, at, 2) || _num(s, at, 2) > 23) return std::string_view::npos;
  at += 2;
  if (at < s.size() && s[at] == ':') {
    if (!_digits(s, at + 1, 2) || _num(s, at + 1, 2) > 59) return std::string_view::npos;
    at += 3;
    if (at < s.size() && s[at] == ':') {
      if (!_digits(s, at + 1, 2) || _num(s, at + 1, 2) > 59) return std::string_view::npos;
      at += 3;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        const std::size_t f = at + 1;
        at = f;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        // A point or comma needs at least one digit after it.
        if (at == f) return std::string_view::npos;
      }
    }
  }
  return at;
}

/// Z, or ±HH:MM[:SS[.f…]], or ±HHMM, to the end of the text.
bool _offset_ok(std::string_view s, std::size_t at) {
  if (at == s.size()) return true;
  if (s[at] == 'Z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  ++at;
  // Tried before _time_end, which would stop after the first two digits of "0330" and so refuse
  // it.
  if (_digits(s, at, 4) && at + 4 == s.size()) return _num(s, at, 2) <= 23 && _num(s, at + 2, 2) <= 59;
  const std::size_t end = _time_end(s, at);
  // A bare hour passes too: for "+03" _time_end stops right at the end of the text. A failed parse
  // gives npos, which equals no text's size.
  return end == s.size() && (end == at + 2 || s[at + 2] == ':');
}

/// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t _char_bytes(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

// --- CivilDate -------------------------------------------------------------------------------

// Days from 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's algorithm).
long long CivilDate::days() const {
  // The year is counted from March, so a leap day falls at its very end. For 1970-01-01: y 1969,
  // era 4, yoe 369, mp 10, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  const long long y = year - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1 and
  // yoe 399, not era 0 and yoe -1.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long mp = (month + 9) % 12;
  // The fraction gives the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const long long doy = (153 * mp + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilDate::from_days(long long z) {
  // The inverse of days(), by the same March-based steps. For 0: era 4, doe 135080, yoe 369, doy
  // 306, mp 10, which is day 1 of month 1, and January adds the year back to make 1970.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365; without that, the last days of a long
  // era would land in a later year.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

int CivilDate::weekday() const {
  const long long d = days();  // 1970-01-01 was a Thursday (3)
  // Adding 7 lifts a negative remainder above zero: day -1 gives (-1 + 7 + 3) % 7 = 2, a
  // Wednesday.
  return static_cast<int>(((d % 7) + 7 + 3) % 7);
}

std::string CivilDate::iso() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// Reads the system clock, so the time set on a ManualClock does not show here.
CivilDate CivilDate::today() { return system_clock().now_local().date(); }

// --- ISO 8601 stamps -------------------------------------------------------------------------

std::optional<CivilDate> iso_date_prefix(std::string_view s) {
  // The size test stands before s[4] and s[7] are read. Text after the tenth byte is not looked
  // at.
  if (!_digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !_digits(s, 5, 2) || s[7] != '-' || !_digits(s, 8, 2)) {
    return std::nullopt;
  }
  const CivilDate d{_num(s, 0, 4), _num(s, 5, 2), _num(s, 8, 2)};
  // The month is checked before _days_in_month uses it as an index. 2023-02-29 fails here, as that
  // February has 28 days.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > _days_in_month(d.year, d.month)) {
    return std::nullopt;
  }
  return d;
}

// What follows the date: nothing, or one separator character (T, a blank or any other, of
// one to four bytes), the time and an optional offset.
bool iso_time_suffix_ok(std::string_view s) {
  // Looks at the length alone for a bare date; the ten bytes themselves are iso_date_prefix's to
  // check.
  if (s.size() <= 10) return s.size() == 10;
  // A separator may be longer than a byte: after a two-byte no-break space the time starts at 12.
  // If this runs past the end, _time_end refuses it.
  const std::size_t at = 10 + _char_bytes(static_cast<unsigned char>(s[10]));
  const std::size_t end = _time_end(s, at);
  return end != std::string_view::npos && _offset_ok(s, end);
}

// Gives the day as written, with no shift by the offset: "2024-03-01T00:30+03:00" is 1 March,
// though it is still February in UTC.
std::optional<CivilDate> parse_iso_day(std::string_view s) {
  const auto d = iso_date_prefix(s);
  if (!d || !iso_time_suffix_ok(s)) return std::nullopt;
  return d;
}

// Empty text means the stamp did not parse. The hour is the written one, not converted to the
// local zone.
std::string iso_hour_minute(std::string_view s) {
  if (!parse_iso_day(s)) return "";
  if (s.size() == 10) return "00:00";  // a date alone is midnight
  // The parse has checked the form: one separator character, the hour, then ":" and the
  // minute when the stamp has one.
  const std::size_t at = 10 + _char_bytes(static_cast<unsigned char>(s[10]));
  const std::string hh(s.substr(at, 2));
  // The colon test keeps an offset from being read as minutes: in "2024-03-01T09+05:00" a plus
  // sign follows the hour, so the result is "09:00".
  if (s.size() >= at + 5 && s[at + 2] == ':') return hh + ":" + std::string(s.substr(at + 3, 2));
  return hh + ":00";
}

// Microseconds are dropped, not rounded.
std::string LocalTime::iso_seconds() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return std::string(buf) + _offset_text(utc_offset_s, true);
}

std::string LocalTime::date_text() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

namespace {

// Digits are collected last first and then taken off in reverse. The width pads but never cuts,
// and leaves out the sign: -5 at width 2 gives "-05", 12345 at width 4 stays whole.
void _append_padded(std::string& out, int v, int width) {
  char buf[16];
  int n = 0;
  unsigned u = static_cast<unsigned>(v < 0 ? -v : v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) out.push_back('-');
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n) out.push_back(buf[--n]);
}

}  // namespace

std::string LocalTime::format(std::string_view p) const {
  std::string out;
  out.reserve(p.size() + 16);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A percent sign that ends the pattern is copied as it stands.
    if (p[i] != '%' || i + 1 >= p.size()) {
      out.push_back(p[i]);
      continue;
    }
    const char c = p[++i];
    switch (c) {
      case 'Y': _append_padded(out, year, 4); break;
      case 'y': _append_padded(out, year % 100, 2); break;
      case 'm': _append_padded(out, month, 2); break;
      case 'd': _append_padded(out, day, 2); break;
      case 'H': _append_padded(out, hour, 2); break;
      // Hours 0 and 12 both print as 12, and 13 as 01.
      case 'I': _append_padded(out, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'M': _append_padded(out, minute, 2); break;
      case 'S': _append_padded(out, second, 2); break;
      case 'f': _append_padded(out, microsecond, 6); break;
      case 'j': _append_padded(out, yearday, 3); break;
      // The name tables are indexed unchecked, so a LocalTime filled by hand needs weekday 0 to 6
      // and month 1 to 12.
      case 'a': out += kDayAbbr[weekday]; break;
      case 'A': out += kDayName[weekday]; break;
      case 'b': out += kMonAbbr[month - 1]; break;
      case 'B': out += kMonName[month - 1]; break;
      case 'z': out += _offset_text(utc_offset_s, false); break;
      case '%': out.push_back('%'); break;
      default:
        // An unknown letter keeps its percent sign, so the mistake shows in the output.
        out.push_back('%');
        out.push_back(c);
        break;
    }
  }
  return out;
}

LocalTime local_time_with_offset(double epoch_s, int utc_offset_s) {
  // Floor, not truncation, keeps the fraction from going negative: -0.5 becomes second -1 and
  // 500000 microseconds.
  const double whole = std::floor(epoch_s);
  LocalTime lt;
  lt.microsecond = static_cast<int>(std::floor((epoch_s - whole) * 1e6));
  // For a tiny negative epoch such as -1e-20 the difference rounds to 1.0, which would make
  // 1000000 and a seventh digit.
  if (lt.microsecond > 999999) lt.microsecond = 999999;
  // The offset goes in before the split into days, so the date is local too: 82800 with offset
  // 10800 is 93600, 02:00 on 2 January.
  const long long t = static_cast<long long>(whole) + utc_offset_s;
  long long days = t / 86400;
  long long rem = t % 86400;
  // Division truncates, so times before 1970 borrow a day: -3600 becomes day -1 and 82800 seconds,
  // 23:00 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const CivilDate date = CivilDate::from_days(days);
  lt.year = date.year;
  lt.month = date.month;
  lt.day = date.day;
  lt.hour = static_cast<int>(rem / 3600);
  lt.minute = static_cast<int>(rem / 60 % 60);
  lt.second = static_cast<int>(rem % 60);
  lt.utc_offset_s = utc_offset_s;
  lt.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  static constexpr int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counts from 1: 1 March 2024 is 59 + 1 + 1 = 61.
  lt.yearday = kCum[lt.month - 1] + lt.day + (lt.month > 2 && _leap(lt.year) ? 1 : 0);
  return lt;
}

// Counts from an arbitrary start, so just differences between readings mean anything.
double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The same source as monotonic(), so readings of the two can be compared.
double SystemClock::perf_counter() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall time, which can jump when the machine's clock is set; measure durations with monotonic().
double SystemClock::time() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LocalTime SystemClock::local_time(double epoch_s) const {
  // Floored like local_time_with_offset, so both work on the same second before 1970 as well.
  const auto t = static_cast<std::time_t>(std::floor(epoch_s));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
  // The local calendar read as UTC, less the epoch reading, is the offset east of UTC.
  const auto offset_s = static_cast<int>(_mkgmtime(&tm) - t);
  return local_time_with_offset(epoch_s, offset_s);
#else
  localtime_r(&t, &tm);
  // Takes just the offset, which holds for this instant and so includes summer time; the fields
  // are worked out again by the code the manual clock uses.
  return local_time_with_offset(epoch_s, static_cast<int>(tm.tm_gmtoff));
#endif
}

// Time stands still until one of the setters or advance() moves it. The mutex lets one thread move
// it while others read.
ManualClock::ManualClock(double epoch_s, int utc_offset_s, double monotonic_s)
    : epoch_s_(epoch_s), offset_s_(utc_offset_s), mono_s_(monotonic_s) {}

double ManualClock::monotonic() const {
  std::lock_guard lock(mu_);
  return mono_s_;
}
double ManualClock::perf_counter() const {
  std::lock_guard lock(mu_);
  return mono_s_;
}
double ManualClock::time() const {
  std::lock_guard lock(mu_);
  return epoch_s_;
}
// Uses one fixed offset for every instant, with no summer time.
LocalTime ManualClock::local_time(double epoch_s) const {
  std::lock_guard lock(mu_);
  return local_time_with_offset(epoch_s, offset_s_);
}
// Moves both readings under one lock, as real time passing would.
void ManualClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  epoch_s_ += seconds;
  mono_s_ += seconds;
}
// Moves the wall time alone, like a system clock being set; monotonic() stays where it was.
void ManualClock::set_time(double epoch_s) {
  std::lock_guard lock(mu_);
  epoch_s_ = epoch_s;
}
void ManualClock::set_monotonic(double s) {
  std::lock_guard lock(mu_);
  mono_s_ = s;
}
void ManualClock::set_utc_offset(int seconds) {
  std::lock_guard lock(mu_);
  offset_s_ = seconds;
}

// Built at the first call, once even with several threads, so other static initialisers can use it
// too.
const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace core
