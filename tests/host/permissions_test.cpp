/*
 * Checks PermissionTable against the build's main-window table and against faulty JSON. from_json
 * gives either a table or an error text. allows matches "plugin:family|function" names only
 * exactly as listed. opener_url_schemes carries the scheme list the opener uses.
 */
#include "host/permissions.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velutone::host {
namespace {

TEST(Permissions, MainWindowTableHoldsTheGrantedFunctionsOnly) {
    const auto table = PermissionTable::from_json(build::kMainWindowPermissions);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->window(), "main");
    // Pins the number of granted functions in the build table, so adding or removing a grant must
    // also change this number.
    EXPECT_EQ(table->size(), 98u);
    // Matching is exact: a changed case, a trailing space or a missing "plugin:" prefix each fail,
    // and the program's own commands are not in the table.
    const std::map<std::string, bool> cases = {
        {"plugin:dialog|open", true},
        {"plugin:dialog|message", true},
        {"plugin:dialog|save", true},
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:process|restart", true},
        {"plugin:updater|check", true},
        {"plugin:updater|download_and_install", true},
        {"plugin:opener|open_url", true},
        {"plugin:window|toggle_maximize", true},
        {"plugin:window|inner_size", true},
        // Not granted: ending the process, changing windows, anything unlisted.
        {"plugin:process|exit", false},
        {"plugin:window|set_size", false},
        {"plugin:window|close", false},
        {"plugin:fs|read_file", false},
        {"plugin:dialog|ask", false},
        {"plugin:dialog|Open", false},
        {"plugin:dialog|open ", false},
        {"dialog|open", false},
        // The program's commands are not host functions.
        {"get_tageston", false},
        {"", false},
    };
    for (const auto& [name, allowed] : cases)
        EXPECT_EQ(table->allows(name), allowed) << name;
    EXPECT_EQ(table->opener_url_schemes(),
              (std::vector<std::string>{"mailto", "tel", "http", "https"}));
}

TEST(Permissions, MalformedTablesAreRefused) {
    // Each case breaks one rule and expects its own message. A function listed twice in a family
    // is an error, not merged.
    const std::pair<const char*, const char*> cases[] = {
        {"", "permissions: not a JSON object"},
        {"[]", "permissions: not a JSON object"},
        {R"({"families":{},"opener_url_schemes":[]})", "permissions: `window` must be a string"},
        {R"({"window":"main","opener_url_schemes":[]})",
         "permissions: `families` must be an object"},
        {R"({"window":"main","families":{}})",
         "permissions: `opener_url_schemes` must be an array"},
        {R"({"window":"main","families":{"a":"x"},"opener_url_schemes":[]})",
         "permissions: family a must be an array"},
        {R"({"window":"main","families":{"a":[1]},"opener_url_schemes":[]})",
         "permissions: family a holds a non-string"},
        {R"({"window":"main","families":{"a":["x","x"]},"opener_url_schemes":[]})",
         "permissions: plugin:a|x listed twice"},
        {R"({"window":"main","families":{},"opener_url_schemes":[1]})",
         "permissions: a URL scheme is not a string"},
    };
    for (const auto& [text, error] : cases) {
        const auto table = PermissionTable::from_json(text);
        ASSERT_FALSE(table) << text;
        EXPECT_EQ(table.error(), error);
    }
}

}  // namespace
}  // namespace velutone::host
