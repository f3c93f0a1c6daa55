/*
 * Implements the typed readers for a command's JSON arguments. Each reader looks its key up
 * through find, which treats an argument value that is not an object as having no keys. It then
 * checks the JSON type. On a mismatch it builds the refusal text through refuse and describe,
 * which names the type that arrived.
 */
#include "command_args.hpp"

#include <fmt/format.h>

namespace velutone {
namespace {

// What a refused value was, in words.
std::string describe(const nlohmann::json* value) {
    if (value == nullptr)
        return "the key is missing";
    switch (value->type()) {
        case nlohmann::json::value_t::null:
            return "got null";
        case nlohmann::json::value_t::boolean:
            return "got a boolean";
        case nlohmann::json::value_t::string:
            return "got a string";
        case nlohmann::json::value_t::array:
            return "got an array";
        case nlohmann::json::value_t::object:
            return "got an object";
        // The parser stores non-negative integers as unsigned, so a signed integer parsed from
        // text that is refused here is negative. Unsigned integers fall to the default case.
        case nlohmann::json::value_t::number_integer:
            return "got a negative number";
        case nlohmann::json::value_t::number_float:
            return "got a number written as a fraction";
        default:
            return "got a number";
    }
}

}  // namespace

const nlohmann::json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object())
        return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string CommandArgs::refuse(std::string_view key, std::string_view expected,
                                const nlohmann::json* got) const {
    // For example, a key k that expected a string and got true gives "invalid argument `k` of
    // command C: expected a string, got a boolean".
    return fmt::format("invalid argument `{}` of command {}: expected {}, {}", key, command_,
                       expected, describe(got));
}

std::expected<std::string, std::string> CommandArgs::string(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_string())
        return std::unexpected(refuse(key, "a string", value));
    return value->get<std::string>();
}

std::expected<double, std::string> CommandArgs::number(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr || !value->is_number())
        return std::unexpected(refuse(key, "a number", value));
    // An integer is converted to double, so integers above 2^53 may be rounded.
    return value->get<double>();
}

std::expected<std::optional<double>, std::string> CommandArgs::number_or_null(
    std::string_view key) const {
    const auto* value = find(key);
    // A missing key and an explicit null both give an empty optional rather than a refusal.
    if (value == nullptr || value->is_null())
        return std::optional<double>{};
    if (!value->is_number())
        return std::unexpected(refuse(key, "a number or null", value));
    return std::optional<double>{value->get<double>()};
}

std::expected<std::uint64_t, std::string> CommandArgs::non_negative_integer(
    std::string_view key) const {
    const auto* value = find(key);
    // The parser keeps integers that fit 64 bits as integers; anything written with a fraction
    // or an exponent, or beyond 2^64 - 1, is a float and refused.
    if (value == nullptr || !value->is_number_unsigned()) {
        // A value stored as a signed integer is still accepted when it is zero or more; a negative
        // one is refused.
        if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        return std::unexpected(refuse(key, "a non-negative integer", value));
    }
    return value->get<std::uint64_t>();
}

}  // namespace velutone
