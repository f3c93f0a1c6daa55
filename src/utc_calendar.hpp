// UTC calendar arithmetic on the system clock: whole days since 1970-01-01 and the Gregorian walk
// from days to year, month and day. Header-only and constexpr, so the build's table generator
// can use it without linking the core library.
//
// Threads: any; everything here is pure.
#pragma once

#include <chrono>
#include <cstdint>

namespace velutone::calendar {

constexpr bool is_leap_year(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr std::uint64_t days_in_year(std::int64_t year) {
    return is_leap_year(year) ? 366 : 365;
}

// Whole days between 1970-01-01 00:00:00 UTC and `now`, from the clock's whole seconds. A clock
// that reads a time before 1970 counts as 1970-01-01 (day 0).
constexpr std::uint64_t whole_days_since_epoch(std::chrono::system_clock::time_point now) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86'400;
}

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;             // 1 to 12
    unsigned day = 1;               // 1 to 31
    std::uint16_t day_of_year = 0;  // 0 for 1 January
};

// The date `days` whole days after 1970-01-01: subtract whole years from 1970 on, then whole
// months of that year; what is left is the day of the month minus one.
constexpr CivilDate civil_from_days(std::uint64_t days) {
    CivilDate date;
    while (days >= days_in_year(date.year)) {
        days -= days_in_year(date.year);
        ++date.year;
    }
    date.day_of_year = static_cast<std::uint16_t>(days);
    const unsigned month_length[12] = {
        31, is_leap_year(date.year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned month = 0;
    while (days >= month_length[month]) {
        days -= month_length[month];
        ++month;
    }
    date.month = month + 1;
    date.day = static_cast<unsigned>(days) + 1;
    return date;
}

constexpr CivilDate utc_date(std::chrono::system_clock::time_point now) {
    return civil_from_days(whole_days_since_epoch(now));
}

}  // namespace velutone::calendar
