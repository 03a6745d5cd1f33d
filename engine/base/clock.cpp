// clock.cpp: std::chrono clocks and localtime_r for the zone's offset.
#include "base/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace core {

namespace {

constexpr const char* kDayAbbr[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kDayName[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonAbbr[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonName[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};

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

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void _civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool _leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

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
      case 'I': _append_padded(out, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'M': _append_padded(out, minute, 2); break;
      case 'S': _append_padded(out, second, 2); break;
      case 'f': _append_padded(out, microsecond, 6); break;
      case 'j': _append_padded(out, yearday, 3); break;
      case 'a': out += kDayAbbr[weekday]; break;
      case 'A': out += kDayName[weekday]; break;
      case 'b': out += kMonAbbr[month - 1]; break;
      case 'B': out += kMonName[month - 1]; break;
      case 'z': out += _offset_text(utc_offset_s, false); break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(c);
        break;
    }
  }
  return out;
}

LocalTime local_time_with_offset(double epoch_s, int utc_offset_s) {
  const double whole = std::floor(epoch_s);
  LocalTime lt;
  lt.microsecond = static_cast<int>(std::floor((epoch_s - whole) * 1e6));
  if (lt.microsecond > 999999) lt.microsecond = 999999;
  const long long t = static_cast<long long>(whole) + utc_offset_s;
  long long days = t / 86400;
  long long rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  _civil_from_days(days, lt.year, lt.month, lt.day);
  lt.hour = static_cast<int>(rem / 3600);
  lt.minute = static_cast<int>(rem / 60 % 60);
  lt.second = static_cast<int>(rem % 60);
  lt.utc_offset_s = utc_offset_s;
  lt.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  static constexpr int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  lt.yearday = kCum[lt.month - 1] + lt.day + (lt.month > 2 && _leap(lt.year) ? 1 : 0);
  return lt;
}

double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double SystemClock::perf_counter() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double SystemClock::time() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LocalTime SystemClock::local_time(double epoch_s) const {
  const auto t = static_cast<std::time_t>(std::floor(epoch_s));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
  // The local calendar read as UTC, less the epoch reading, is the offset east of UTC.
  const auto offset_s = static_cast<int>(_mkgmtime(&tm) - t);
  return local_time_with_offset(epoch_s, offset_s);
#else
  localtime_r(&t, &tm);
  return local_time_with_offset(epoch_s, static_cast<int>(tm.tm_gmtoff));
#endif
}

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
LocalTime ManualClock::local_time(double epoch_s) const {
  std::lock_guard lock(mu_);
  return local_time_with_offset(epoch_s, offset_s_);
}
void ManualClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  epoch_s_ += seconds;
  mono_s_ += seconds;
}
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

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace core
