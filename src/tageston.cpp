/*
 * Looks up the tone of a date by exact text match in the generated table and falls back to the
 * base tone with 0 cents for any date not listed. Today's date comes from the UTC calendar, and
 * the command answers the result as a JSON object.
 */
#include "tageston.hpp"

#include <fmt/core.h>

#include "tageston_rule.hpp"
#include "utc_calendar.hpp"

namespace velutone::tageston {

TagestonResult get_tageston(std::string_view date) {
    for (const auto& row : TAGESTON_TABLE) {
        if (row.date == date)
            return {row.hz, row.cents, std::string(date)};
    }
    return {TAGESTON_BASE_HZ, 0.0, std::string(date)};
}

TagestonResult get_today(std::chrono::system_clock::time_point now) {
    const auto date = calendar::utc_date(now);
    // Zero-padded as YYYY-MM-DD: year 2026, month 3, day 7 gives "2026-03-07", the text matched
    // against each row's date.
    return get_tageston(fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day));
}

TagestonResult get_today() {
    return get_today(std::chrono::system_clock::now());
}

nlohmann::ordered_json to_json(const TagestonResult& result) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["hz"] = result.hz;
    json["cents_from_base"] = result.cents_from_base;
    json["date"] = result.date;
    return json;
}

CommandResult get_tageston_command() {
    return to_json(get_today());
}

}  // namespace velutone::tageston
