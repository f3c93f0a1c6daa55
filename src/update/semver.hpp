// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence order.
//
// Pure functions, callable from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velutone::update {

struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
    std::string build;                    // metadata after '+', ignored by the order
};

// Parses the strict grammar: three numeric parts without leading zeros (each fitting in 64 bits),
// optional non-empty prerelease identifiers of [0-9A-Za-z-] (numeric ones without leading zeros),
// optional non-empty build identifiers. No leading "v", no surrounding whitespace.
// Error: "invalid semantic version \"TEXT\"".
std::expected<Semver, std::string> parse_semver(std::string_view text);

// Precedence: numeric parts in order; a prerelease ranks below its release; prerelease
// identifiers compare numerically when both are numeric, numeric below alphanumeric, ASCII order
// otherwise, and a shorter list below a longer one with the same start. Build metadata is ignored.
std::strong_ordering compare(const Semver& a, const Semver& b);

}  // namespace velutone::update
