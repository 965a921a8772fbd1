#pragma once
// The calendar in UTC for a moment, from each system's thread-safe conversion (gmtime_r,
// gmtime_s). One file per OS.

#include <ctime>

// seconds as a UTC calendar time; all zero when the system cannot convert it.
std::tm UtcCalendar(std::time_t seconds);
