/*
 * Checks the tone-of-the-day lookup: get_tageston maps a date text to a frequency and its cents
 * above a 428.7 Hz base from a per-day table for one year, answering the base for any other text.
 * get_today picks the row from a clock's UTC date, to_json writes a result, and
 * get_tageston_command returns today's answer as JSON. The table itself is checked row by row
 * against rule_hz and rule_cents rounded to four decimals.
 */
#include "tageston.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "tageston_rule.hpp"

namespace velutone::tageston {
namespace {

using namespace std::chrono;

TEST(Tageston, ReferenceRows) {
    struct Case {
        const char* date;
        double hz;
        double cents;
    };
    const Case cases[] = {
        {"2026-01-01", 443.6323, 59.2751},  {"2026-01-03", 443.6415, 59.3112},
        {"2026-02-20", 438.6907, 39.8827},  {"2026-04-03", 429.0246, 1.3105},
        {"2026-07-05", 414.9578, -56.4045}, {"2026-09-26", 426.7619, -7.8442},
        {"2026-12-02", 441.3171, 50.2168},  {"2026-12-31", 443.6171, 59.2157},
    };
    for (const auto& c : cases) {
        const auto result = get_tageston(c.date);
        // Exact equality works because the table numbers are already rounded to four decimals and
        // must come back unchanged.
        EXPECT_EQ(result.hz, c.hz) << c.date;
        EXPECT_EQ(result.cents_from_base, c.cents) << c.date;
        EXPECT_EQ(result.date, c.date);
    }
}

TEST(Tageston, TableHoldsEveryDateOf2026InOrderWithTheRulesValues) {
    const auto first = sys_days{2026y / January / 1};
    double largest = 0.0;
    double smallest = 1e9;
    // Row `day` must hold the date `day` days after the first day of the year, for all 365 rows.
    for (int day = 0; day < 365; ++day) {
        const auto& row = TAGESTON_TABLE[day];
        const year_month_day ymd{first + days{day}};
        const std::string date = fmt::format("{:04}-{:02}-{:02}", int(ymd.year()),
                                             unsigned(ymd.month()), unsigned(ymd.day()));
        ASSERT_EQ(row.date, date);
        const double h = rule_hz(day);
        // The tolerance is half a unit in the fourth decimal plus slack for floating-point error;
        // the next line then demands the exact rounded value.
        EXPECT_NEAR(row.hz, h, 0.00005 + 1e-12) << date;
        EXPECT_EQ(row.hz, std::round(h * 1e4) / 1e4) << date;
        // Cents are rounded from the rule's unrounded tone h, not from the stored hz.
        EXPECT_EQ(row.cents, std::round(rule_cents(h) * 1e4) / 1e4) << date;
        largest = std::max(largest, row.hz);
        smallest = std::min(smallest, row.hz);
    }
    EXPECT_EQ(largest, get_tageston("2026-01-03").hz);
    EXPECT_EQ(smallest, get_tageston("2026-07-05").hz);
}

TEST(Tageston, CentsComeFromTheUnroundedTone) {
    // 443.6323 Hz itself lies 59.2752 cents above 428.7 Hz; the row keeps 59.2751.
    EXPECT_NEAR(1200.0 * std::log2(443.6323 / 428.7), 59.2752, 0.00005);
    EXPECT_EQ(get_tageston("2026-01-01").cents_from_base, 59.2751);
}

TEST(Tageston, TextsWithoutAnExactRowAnswerTheBase) {
    // Each miss differs from a table entry only by year, an impossible day, padding, whitespace,
    // separator or an embedded NUL (the last string has eleven bytes), so only whole, exact texts
    // match.
    const std::string misses[] = {
        "2027-01-01",  "2025-12-31", "2026-02-29",   "2026-1-1",   "2026-01-01 ",
        " 2026-01-01", "",           "2026-01-01\n", "2026/01/01", std::string("2026-01-01\0", 11)};
    for (const auto& date : misses) {
        const auto result = get_tageston(date);
        EXPECT_EQ(result.hz, 428.7) << date;
        EXPECT_EQ(result.cents_from_base, 0.0) << date;
        // The answer echoes the input text even when it misses.
        EXPECT_EQ(result.date, date);
    }
}

TEST(Tageston, TodayFollowsTheUtcDateOfTheClock) {
    struct Case {
        sys_seconds now;
        const char* date;
        double hz;
    };
    // The cases straddle UTC midnight, the ends of the table's year and leap days outside it; the
    // last shows that a time before the clock's epoch is reported as the epoch's own day.
    const Case cases[] = {
        {sys_days{2026y / January / 1}, "2026-01-01", 443.6323},
        {sys_days{2026y / July / 5} + 1s, "2026-07-05", 414.9578},  // just after midnight UTC
        // 00:30 the next day in UTC+2 is still the 4th in UTC.
        {sys_days{2026y / July / 4} + 22h + 30min, "2026-07-04", get_tageston("2026-07-04").hz},
        {sys_days{2026y / December / 31} + 23h + 59min + 59s, "2026-12-31", 443.6171},
        {sys_days{2025y / December / 31} + 23h + 59min + 59s, "2025-12-31", 428.7},
        {sys_days{2027y / January / 1}, "2027-01-01", 428.7},
        {sys_days{2028y / February / 29} + 12h, "2028-02-29", 428.7},
        {sys_days{2028y / March / 1}, "2028-03-01", 428.7},
        {sys_days{2100y / March / 1}, "2100-03-01", 428.7},
        {sys_days{2000y / February / 29}, "2000-02-29", 428.7},
        {sys_days{1970y / January / 1}, "1970-01-01", 428.7},
        {sys_days{1969y / December / 31} + 12h, "1970-01-01", 428.7},  // before 1970
    };
    for (const auto& c : cases) {
        const auto result = get_today(system_clock::time_point{c.now});
        EXPECT_EQ(result.date, c.date);
        EXPECT_EQ(result.hz, c.hz) << c.date;
    }
    // A leap day outside the table answers zero cents as well as the base tone.
    EXPECT_EQ(get_today(sys_days{2028y / February / 29}).cents_from_base, 0.0);
}

TEST(Tageston, JsonKeepsKeyOrderAndShortestNumbers) {
    struct Case {
        const char* date;
        const char* json;
    };
    const Case cases[] = {
        {"2026-01-01", R"({"hz":443.6323,"cents_from_base":59.2751,"date":"2026-01-01"})"},
        {"2026-07-05", R"({"hz":414.9578,"cents_from_base":-56.4045,"date":"2026-07-05"})"},
        {"2026-04-03", R"({"hz":429.0246,"cents_from_base":1.3105,"date":"2026-04-03"})"},
        {"2027-01-01", R"({"hz":428.7,"cents_from_base":0.0,"date":"2027-01-01"})"},
        {"", R"({"hz":428.7,"cents_from_base":0.0,"date":""})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json(get_tageston(c.date)).dump(), c.json);
}

// fmt's "{}" is the shortest form that reads back to the same value; whole numbers keep ".0".
std::string shortest(double value) {
    // For example 428.7 stays "428.7", while 0.0 prints as "0" and becomes "0.0"; exponent forms
    // are left alone.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

TEST(Tageston, EveryTableNumberIsWrittenInItsShortestRoundTripForm) {
    for (const auto& row : TAGESTON_TABLE) {
        const auto json = to_json(get_tageston(row.date));
        EXPECT_EQ(json["hz"].dump(), shortest(row.hz)) << row.date;
        EXPECT_EQ(json["cents_from_base"].dump(), shortest(row.cents)) << row.date;
        // Reading the dumped text back must give the exact stored double, so no digit is lost.
        EXPECT_EQ(std::stod(json["hz"].dump()), row.hz);
    }
}

TEST(TagestonCommands, AnswerTodaysToneAsJson) {
    // If the command's answer differs from the one taken just before, the UTC date may have
    // changed in between, so the pair is taken again, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {  // a retry if midnight passes in between
        const auto before = to_json(get_today());
        const auto answer = get_tageston_command();
        ASSERT_TRUE(answer.has_value());
        if (*answer != before)
            continue;
        EXPECT_EQ(answer->dump(), before.dump());
        EXPECT_EQ(answer->begin().key(), "hz");
        return;
    }
    FAIL() << "the answer never matched today's tone";
}

}  // namespace
}  // namespace velutone::tageston
