/*
 * The Windows side of UtcCalendar: gmtime_s converts seconds into a value-initialized std::tm.
 */
#include "platform/utc_time.h"

std::tm UtcCalendar(std::time_t seconds) {
    std::tm utc{};
    gmtime_s(&utc, &seconds);
    return utc;
}
