/*
 * Builds a PermissionTable from JSON: each function of each family becomes an allowed name
 * "plugin:<family>|<function>", and the opener schemes are kept as listed. The first malformed
 * part ends the read with an error, so no partial table is returned.
 */
#include "host/permissions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velutone::host {

std::expected<PermissionTable, std::string> PermissionTable::from_json(std::string_view text) {
    // Parses without exceptions; bad JSON comes back discarded and is reported the same way as a
    // non-object.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected("permissions: not a JSON object");
    const auto window = doc.find("window");
    const auto families = doc.find("families");
    const auto schemes = doc.find("opener_url_schemes");
    if (window == doc.end() || !window->is_string())
        return std::unexpected("permissions: `window` must be a string");
    if (families == doc.end() || !families->is_object())
        return std::unexpected("permissions: `families` must be an object");
    if (schemes == doc.end() || !schemes->is_array())
        return std::unexpected("permissions: `opener_url_schemes` must be an array");

    PermissionTable table;
    table.window_ = window->get<std::string>();
    for (const auto& [family, functions] : families->items()) {
        if (!functions.is_array())
            return std::unexpected(fmt::format("permissions: family {} must be an array", family));
        for (const auto& function : functions) {
            if (!function.is_string())
                return std::unexpected(
                    fmt::format("permissions: family {} holds a non-string", family));
            auto name = fmt::format("plugin:{}|{}", family, function.get<std::string>());
            // For example, family "dialog" listing ["open", "open"] builds "plugin:dialog|open"
            // twice, and the second insert fails.
            if (!table.allowed_.insert(name).second)
                return std::unexpected(fmt::format("permissions: {} listed twice", name));
        }
    }
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string())
            return std::unexpected("permissions: a URL scheme is not a string");
        // Schemes are stored in the given order, without lowering them or removing duplicates.
        table.opener_schemes_.push_back(scheme.get<std::string>());
    }
    return table;
}

}  // namespace velutone::host
