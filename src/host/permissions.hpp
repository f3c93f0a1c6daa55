// The table of host and plugin functions a window's page may call. Deny by default: a name the
// table does not hold is refused. The program's own commands are not host functions and stand in
// no table.
//
// Names have the form "plugin:<family>|<function>". The table is read from JSON:
//   {"window": "main", "families": {"<family>": ["<function>", ...], ...},
//    "opener_url_schemes": ["http", ...]}
//
// Threads: any once built (read-only).
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::host {

class PermissionTable {
  public:
    // Reads the table; errors name what is malformed (duplicates included).
    static std::expected<PermissionTable, std::string> from_json(std::string_view text);

    const std::string& window() const { return window_; }
    bool allows(std::string_view function) const { return allowed_.contains(function); }
    std::size_t size() const { return allowed_.size(); }
    // URL schemes (lower case) that the link opener may hand to the system.
    const std::vector<std::string>& opener_url_schemes() const { return opener_schemes_; }

  private:
    std::string window_;
    std::set<std::string, std::less<>> allowed_;
    std::vector<std::string> opener_schemes_;
};

}  // namespace velutone::host
