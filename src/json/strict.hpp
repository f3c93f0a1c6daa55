// Strict reading of JSON records from outside input.
//
// Generic JSON libraries drop what strict record reading needs: nlohmann::json keeps one member
// per key (repeated keys silently overwrite) and sorts them. `parse` builds a `Value` that keeps
// every object member in document order, repeated keys included, and the lexical class of every
// number (plain non-negative integer, negative integer, number with fraction or exponent).
//
// What one document may cost is bounded: a `Value` is one small node, every array and object
// holds exactly its elements, and `parse` refuses a document of more than kMaxValues values
// (besides nesting deeper than kMaxDepth). Given the `Vocabulary` of the records it will be read
// as, `parse` checks the values under other keys but does not keep them, so what a reader skips
// costs no memory.
//
// `read_record` reads one record of named fields from a `Value` given either as an object (keys
// in any order, unknown keys skipped whatever their value, a repeated key rejected) or as an
// array of the field values in field order (missing values only at the end, never more values
// than fields). The scalar readers (`read_string`, `read_u32`, ...) accept exactly one JSON type.
//
// Error texts name what was expected ("invalid type: integer `5`, expected a string", "missing
// field `rows`", "duplicate field `page`", "invalid length 7, expected struct X with 5
// elements"); they are for logs and tests, not for users.
//
// Everything here is pure and thread-compatible (no shared state).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velutone::json {

class Value;
using Member = std::pair<std::string, Value>;

class Value {
  public:
    // In the order of the alternatives of `Data`.
    enum class Kind {
        null,
        boolean,
        unsigned_integer,  // written without '-', fraction or exponent; fits 64 bits unsigned
        negative_integer,  // written with '-', without fraction or exponent; fits 64 bits signed
        floating,          // written with a fraction or exponent, or too large for 64 bits
        string,
        array,
        object,
    };

    Value() = default;
    static Value make_null() { return Value(); }
    static Value make_bool(bool b);
    static Value make_unsigned(std::uint64_t u);
    static Value make_negative(std::int64_t i);
    static Value make_float(double d);
    static Value make_string(std::string s);
    static Value make_array(std::vector<Value> items);
    static Value make_object(std::vector<Member> members);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_object() const { return kind() == Kind::object; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_string() const { return kind() == Kind::string; }

    // Accessors; each is meaningful only for its own kind (another kind gives false, 0 or empty).
    bool as_bool() const { return get<bool>(false); }
    std::uint64_t as_unsigned() const { return get<std::uint64_t>(0); }
    std::int64_t as_negative() const { return get<std::int64_t>(0); }
    double as_float() const { return get<double>(0.0); }
    const std::string& as_string() const;
    const std::vector<Value>& items() const;
    const std::vector<Member>& members() const;

    // The value of the last member named `key` of an object (later members win, as in generic
    // JSON); null when the value is no object or has no such member.
    const Value* find_last(std::string_view key) const;

  private:
    using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                              std::string, std::vector<Value>, std::vector<Member>>;
    explicit Value(Data data) : data_(std::move(data)) {}
    template <typename T>
    T get(T otherwise) const {
        const T* v = std::get_if<T>(&data_);
        return v != nullptr ? *v : otherwise;
    }

    Data data_;
};

// Objects and arrays nested deeper than this are refused by `parse` and by the conversions below
// (bounds their recursion).
inline constexpr std::size_t kMaxDepth = 128;
// The error for such a value: "nesting deeper than 128 levels".
std::string too_deep();

// Documents with more values than this are refused by `parse` ("more than 524288 values"). Every
// value kept counts: scalars, arrays and objects, and each member of an object once (its value,
// or the null kept for a member outside the vocabulary). Values not kept do not count.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 19;

// The object keys that a family of records reads. Below a member whose key is in `keys`, parsing
// goes on by the same vocabulary; below one in `whole`, everything is kept. A member with any
// other key keeps its key (for the repeated-key rule) with a null value: its own value is checked
// as JSON and dropped. Array elements are read by the vocabulary of the array.
struct Vocabulary {
    std::span<const std::string_view> keys;
    std::span<const std::string_view> whole;
};

// The field lists of several records as one list of keys, for a `Vocabulary`.
template <std::size_t... N>
constexpr std::array<std::string_view, (N + ...)> joined(
    const std::array<std::string_view, N>&... lists) {
    std::array<std::string_view, (N + ...)> out{};
    auto at = out.begin();
    ((at = std::copy(lists.begin(), lists.end(), at)), ...);
    return out;
}

// Parses `text` as exactly one JSON value: white space may surround it, anything else after it is
// an error. Strings must be valid UTF-8; escapes are decoded. Without a vocabulary every value is
// kept.
std::expected<Value, std::string> parse(std::string_view text);
std::expected<Value, std::string> parse(std::string_view text, const Vocabulary& vocabulary);

// Between this form and a generic nlohmann::json value (objects ordered by key in ascending byte
// order). `to_generic` keeps the last of repeated keys, as generic JSON does; `from_generic` loses
// nothing, since a generic value has no repeated keys. A value nested deeper than kMaxDepth is an
// error ("nesting deeper than 128 levels").
std::expected<nlohmann::json, std::string> to_generic(const Value& v);
std::expected<Value, std::string> from_generic(const nlohmann::json& v);

// A short description of a value for error texts: "null", "boolean `true`", "integer `5`",
// "integer `-3`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

// How `read_record` treats a key that occurs more than once in the object form.
enum class Duplicates {
    any_key,     // any repeated key, known or not, rejects the record
    known_keys,  // only a repeated field of the record rejects it; unknown keys are never looked at
};

// Reads the record `record` (named in errors as "struct <record>") with the fields `fields`, in
// their order. Answers one pointer per field, into `v`, null where the field is absent (missing
// key or missing trailing array value). Absent fields are not an error here: the caller decides,
// with `require`, which fields have no default.
std::expected<std::vector<const Value*>, std::string> read_record(
    const Value& v, std::string_view record, std::span<const std::string_view> fields,
    Duplicates duplicates = Duplicates::any_key);

// The error for a field without a default that is absent: "missing field `name`".
std::string missing_field(std::string_view name);

// Scalars: exactly the JSON type named; anything else (null included) is an error.
std::expected<std::string, std::string> read_string(const Value& v);
std::expected<std::uint32_t, std::string> read_u32(const Value& v);
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<bool, std::string> read_bool(const Value& v);

}  // namespace velutone::json
