/*
 * Parses semantic versions by peeling build metadata after the first '+', then prerelease
 * identifiers after the first '-', then three numeric core parts. Versions are ordered by their
 * core numbers and then their prerelease identifiers, ignoring build metadata.
 */
#include "update/semver.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

namespace velutone::update {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits only, no leading zero unless it is "0", fits in 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
    // "0" passes, while "01" and "" fail.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    // A value past 64 bits sets result_out_of_range and fails, for example "18446744073709551616".
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and "" gives one empty part, which the
// identifier and number checks then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
    return std::ranges::all_of(ids, [&](std::string_view id) {
        if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) {
            return false;
        }
        // Leading zeros are refused only in numeric prerelease identifiers; build identifiers such
        // as "001" pass.
        return !(numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0');
    });
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = is_numeric(a);
    const bool bn = is_numeric(b);
    if (an && bn) {
        // Both are canonical (no leading zeros), so the longer one is larger.
        if (a.size() != b.size()) {
            // For example, "10" against "9": two digits beat one, so "10" is greater.
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (an != bn) {
        // A numeric identifier ranks below an alphanumeric one.
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Alphanumeric identifiers compare byte by byte in ASCII order.
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Semver, std::string> parse_semver(std::string_view text) {
    auto fail = [&] { return std::unexpected(fmt::format("invalid semantic version {:?}", text)); };
    Semver v;
    std::string_view rest = text;
    // '+' is taken first because build metadata may contain '-': "1.0.0-rc.1+build-5" gives build
    // "build-5" and prerelease "rc" and "1".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        const auto build = rest.substr(plus + 1);
        if (!valid_identifiers(split(build, '.'), false)) {
            return fail();
        }
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first '-' starts the prerelease, since the core parts may hold only digits and dots.
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        const auto ids = split(rest.substr(dash + 1), '.');
        if (!valid_identifiers(ids, true)) {
            return fail();
        }
        for (auto id : ids) {
            v.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return fail();
    }
    return v;
}

std::strong_ordering compare(const Semver& a, const Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    // A release ranks above any of its prereleases.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // true compares above false, so "1.0.0" ranks above "1.0.0-rc.1", and two releases compare
        // equal here.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) {
            return c;
        }
    }
    // With an equal prefix, the longer list ranks higher: "1.0.0-alpha" is below "1.0.0-alpha.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace velutone::update
