/*
 * Checks the conversion of epoch seconds and a UTC offset into local time, its printing as ISO
 * text or through a pattern, and the reading of ISO stamps back into a day and HH:MM. Offsets are
 * passed in, so the results don't depend on the machine's zone. A hand-moved clock and the system
 * clock are checked beside them.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <optional>

TEST(Clock, IsoLocalTimeWithOffset) {
  struct Case {
    double epoch;
    int offset;
    const char* iso;
  };
  // Negative fractions round down: -1.5 becomes second -2 and prints 23:59:58, where truncation
  // would give 23:59:59.
  const Case cases[] = {{1797879953.0, 3 * 3600, "2026-12-21T22:05:53+03:00"},
                        {0.0, 0, "1970-01-01T00:00:00+00:00"},
                        {951782400.0, -5 * 3600 - 1800, "2000-02-28T18:30:00-05:30"},
                        {-1.5, 0, "1969-12-31T23:59:58+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(core::local_time_with_offset(c.epoch, c.offset).iso_seconds(), c.iso);
}

TEST(Clock, FormatPatterns) {
  const auto lt = core::local_time_with_offset(1797879953.0, 0);  // 2026-12-21 19:05:53 UTC, a Monday
  EXPECT_EQ(lt.format("%Y-%m-%d %H:%M:%S"), "2026-12-21 19:05:53");
  EXPECT_EQ(lt.format("%a %j %z %%"), "Mon 355 +0000 %");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  core::ManualClock c(100.0, 0, 5.0);
  EXPECT_EQ(c.monotonic(), 5.0);
  // One advance moves both readings, 5.0 to 6.5 and 100.0 to 101.5.
  c.advance(1.5);
  EXPECT_EQ(c.monotonic(), 6.5);
  EXPECT_EQ(c.time(), 101.5);
}

TEST(Clock, SystemClockIsMonotonic) {
  const auto& c = core::system_clock();
  const double a = c.monotonic();
  // Two readings in a row may be equal, hence LE.
  EXPECT_LE(a, c.monotonic());
  EXPECT_GT(c.time(), 1.6e9);
}

TEST(Clock, IsoStampsGiveTheirDayAndTimeOfDay) {
  struct Case {
    const char* stamp;
    std::optional<core::CivilDate> day;
    const char* hhmm;
  };
  // A bad time or offset rejects the whole stamp, valid day included, as "T24:00" and "+3" show.
  // Missing minutes, or a missing time, read as zeros.
  const Case cases[] = {
      {"2026-12-21T22:05:53+03:00", core::CivilDate{2026, 12, 21}, "22:05"},
      {"2026-12-21", core::CivilDate{2026, 12, 21}, "00:00"},
      {"2026-12-21T09", core::CivilDate{2026, 12, 21}, "09:00"},
      {"2026-12-21 09:26:53.123456Z", core::CivilDate{2026, 12, 21}, "09:26"},
      {"2026-12-21\u044109:26", core::CivilDate{2026, 12, 21}, "09:26"},  // any one separator character
      {"2024-02-29T00:00:00-11:00", core::CivilDate{2024, 2, 29}, "00:00"},
      {"2025-02-29", std::nullopt, ""},
      {"2026-12-21T24:00", std::nullopt, ""},
      {"2026-12-21T09:26+0300", core::CivilDate{2026, 12, 21}, "09:26"},
      {"2026-12-21T09:26+3", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"вчера", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::parse_iso_day(c.stamp), c.day) << c.stamp;
    EXPECT_EQ(core::iso_hour_minute(c.stamp), c.hhmm) << c.stamp;
  }
  EXPECT_EQ(core::ManualClock(1'766'000'000.0, 3 * 3600).now_local().date(), (core::CivilDate{2025, 12, 17}));
}
