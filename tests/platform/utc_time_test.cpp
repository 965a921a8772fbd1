// The UTC calendar from each system's conversion: the station's log stamps its records
// with it.

#include <gtest/gtest.h>

#include "platform/utc_time.h"

namespace {

TEST(UtcCalendar, GivesTheCalendarOfAMomentInUtc) {
    const struct {
        std::time_t seconds;
        int year, month, day, hour, minute, second, weekday, yearDay;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {951827696, 2000, 2, 29, 12, 34, 56, 2, 59},     // a leap day
        {1798761599, 2026, 12, 31, 23, 59, 59, 4, 364},  // the last second of a year
        {2147483648, 2038, 1, 19, 3, 14, 8, 2, 18},      // past 32-bit seconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const std::tm utc = UtcCalendar(c.seconds);
        EXPECT_EQ(utc.tm_year + 1900, c.year);
        EXPECT_EQ(utc.tm_mon + 1, c.month);
        EXPECT_EQ(utc.tm_mday, c.day);
        EXPECT_EQ(utc.tm_hour, c.hour);
        EXPECT_EQ(utc.tm_min, c.minute);
        EXPECT_EQ(utc.tm_sec, c.second);
        EXPECT_EQ(utc.tm_wday, c.weekday);
        EXPECT_EQ(utc.tm_yday, c.yearDay);
    }
}

}  // namespace
