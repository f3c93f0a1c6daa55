// Typing of a page command's JSON arguments, before the command's body runs.
//
// The page sends one JSON object of camelCase arguments. Keys are matched exactly (case included);
// keys a command does not read are ignored. Each reader answers the typed value or the message
// that rejects the call; the message names the key, the command and the reason.
//
// Threads: any (pure functions over a borrowed JSON value).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velutone {

class CommandArgs {
  public:
    // Borrows `args` and `command`; both must outlive the reader.
    CommandArgs(const nlohmann::json& args, std::string_view command)
        : args_(args), command_(command) {}

    // A JSON string. Refused: a missing key, null, any other type.
    std::expected<std::string, std::string> string(std::string_view key) const;
    // A JSON number, integer or fraction, as a 64-bit float. Refused: missing, null, other types.
    std::expected<double, std::string> number(std::string_view key) const;
    // A JSON number, or no value when the key is missing or null. Refused: any other type.
    std::expected<std::optional<double>, std::string> number_or_null(std::string_view key) const;
    // A JSON integer from 0 to 2^64 - 1. Refused: missing, negative, written with a fraction part
    // or exponent, null, any other type.
    std::expected<std::uint64_t, std::string> non_negative_integer(std::string_view key) const;

  private:
    const nlohmann::json* find(std::string_view key) const;
    std::string refuse(std::string_view key, std::string_view expected,
                       const nlohmann::json* got) const;

    const nlohmann::json& args_;
    std::string_view command_;
};

}  // namespace velutone
