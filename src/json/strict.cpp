#include "json/strict.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace velutone::json {

Value Value::make_bool(bool b) {
    Value v;
    v.kind_ = Kind::boolean;
    v.bool_ = b;
    return v;
}

Value Value::make_unsigned(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::unsigned_integer;
    v.unsigned_ = u;
    return v;
}

Value Value::make_negative(std::int64_t i) {
    Value v;
    v.kind_ = Kind::negative_integer;
    v.negative_ = i;
    return v;
}

Value Value::make_float(double d) {
    Value v;
    v.kind_ = Kind::floating;
    v.float_ = d;
    return v;
}

Value Value::make_string(std::string s) {
    Value v;
    v.kind_ = Kind::string;
    v.string_ = std::move(s);
    return v;
}

Value Value::make_array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::array;
    v.items_ = std::move(items);
    return v;
}

Value Value::make_object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::object;
    v.members_ = std::move(members);
    return v;
}

const Value* Value::find_last(std::string_view key) const {
    if (kind_ != Kind::object) {
        return nullptr;
    }
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->first == key) {
            return &it->second;
        }
    }
    return nullptr;
}

std::string too_deep() {
    return fmt::format("nesting deeper than {} levels", kMaxDepth);
}

namespace {

// Builds a `Value` from nlohmann's SAX events. Containers under construction live on `stack_`;
// a finished value is attached to the container on top (under the pending key for objects).
class Builder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::expected<Value, std::string> result() {
        if (!error_.empty()) {
            return std::unexpected(error_);
        }
        return std::move(root_);
    }

    bool null() override { return add(Value::make_null()); }
    bool boolean(bool b) override { return add(Value::make_bool(b)); }
    bool number_integer(number_integer_t i) override {
        // nlohmann reports every integer written with '-' here, and only those.
        return add(Value::make_negative(i));
    }
    bool number_unsigned(number_unsigned_t u) override { return add(Value::make_unsigned(u)); }
    bool number_float(number_float_t d, const string_t&) override {
        return add(Value::make_float(d));
    }
    bool string(string_t& s) override { return add(Value::make_string(std::move(s))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value::make_object({})); }
    bool key(string_t& k) override {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::make_array({})); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

  private:
    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            return fail(too_deep());
        }
        stack_.push_back(std::move(container));
        return true;
    }

    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(done));
    }

    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.is_array()) {
            top.items().push_back(std::move(v));
        } else {
            top.members().emplace_back(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        }
        return true;
    }

    Value root_;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::string error_;
};

std::string type_error(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
    // nlohmann's lexer skips a leading UTF-8 byte-order mark, which is no JSON white space.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("byte-order mark before the JSON value"));
    }
    Builder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true);
    auto result = builder.result();
    if (!ok && result) {
        return std::unexpected(std::string("malformed JSON"));
    }
    return result;
}

namespace {

// `depth` counts the containers that enclose `v`; a container at depth kMaxDepth is one too many.
std::expected<nlohmann::json, std::string> to_generic_at(const Value& v, std::size_t depth) {
    switch (v.kind()) {
        case Value::Kind::null:
            return nullptr;
        case Value::Kind::boolean:
            return v.as_bool();
        case Value::Kind::unsigned_integer:
            return v.as_unsigned();
        case Value::Kind::negative_integer:
            return v.as_negative();
        case Value::Kind::floating:
            return v.as_float();
        case Value::Kind::string:
            return v.as_string();
        case Value::Kind::array:
        case Value::Kind::object:
            break;
    }
    if (depth >= kMaxDepth) {
        return std::unexpected(too_deep());
    }
    if (v.is_array()) {
        auto out = nlohmann::json::array();
        for (const Value& item : v.items()) {
            auto converted = to_generic_at(item, depth + 1);
            if (!converted) {
                return converted;
            }
            out.push_back(std::move(*converted));
        }
        return out;
    }
    auto out = nlohmann::json::object();
    for (const auto& [key, item] : v.members()) {
        auto converted = to_generic_at(item, depth + 1);
        if (!converted) {
            return converted;
        }
        out[key] = std::move(*converted);  // a later repeated key replaces the earlier one
    }
    return out;
}

std::expected<Value, std::string> from_generic_at(const nlohmann::json& v, std::size_t depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean:
            return Value::make_bool(v.get<bool>());
        case T::number_unsigned:
            return Value::make_unsigned(v.get<std::uint64_t>());
        case T::number_integer:
            // A generic value keeps non-negative integers built from signed types here too.
            return v.get<std::int64_t>() < 0 ? Value::make_negative(v.get<std::int64_t>())
                                             : Value::make_unsigned(v.get<std::uint64_t>());
        case T::number_float:
            return Value::make_float(v.get<double>());
        case T::string:
            return Value::make_string(v.get<std::string>());
        case T::array:
        case T::object:
            break;
        default:  // null, and kinds that parsing never produces (binary, discarded)
            return Value::make_null();
    }
    if (depth >= kMaxDepth) {
        return std::unexpected(too_deep());
    }
    if (v.is_array()) {
        std::vector<Value> items;
        items.reserve(v.size());
        for (const auto& item : v) {
            auto converted = from_generic_at(item, depth + 1);
            if (!converted) {
                return converted;
            }
            items.push_back(std::move(*converted));
        }
        return Value::make_array(std::move(items));
    }
    std::vector<Member> members;
    members.reserve(v.size());
    for (const auto& [key, item] : v.items()) {
        auto converted = from_generic_at(item, depth + 1);
        if (!converted) {
            return converted;
        }
        members.emplace_back(key, std::move(*converted));
    }
    return Value::make_object(std::move(members));
}

}  // namespace

std::expected<nlohmann::json, std::string> to_generic(const Value& v) {
    return to_generic_at(v, 0);
}

std::expected<Value, std::string> from_generic(const nlohmann::json& v) {
    return from_generic_at(v, 0);
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null:
            return "null";
        case Value::Kind::boolean:
            return fmt::format("boolean `{}`", v.as_bool());
        case Value::Kind::unsigned_integer:
            return fmt::format("integer `{}`", v.as_unsigned());
        case Value::Kind::negative_integer:
            return fmt::format("integer `{}`", v.as_negative());
        case Value::Kind::floating:
            return fmt::format("floating point `{}`", v.as_float());
        case Value::Kind::string:
            return fmt::format("string {}", nlohmann::json(v.as_string()).dump());
        case Value::Kind::array:
            return "sequence";
        case Value::Kind::object:
            return "map";
    }
    return "unknown";
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

std::expected<std::vector<const Value*>, std::string> read_record(
    const Value& v, std::string_view record, std::span<const std::string_view> fields,
    Duplicates duplicates) {
    std::vector<const Value*> out(fields.size(), nullptr);
    if (v.is_array()) {
        const auto& items = v.items();
        if (items.size() > fields.size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", items.size(),
                            record, fields.size()));
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            out[i] = &items[i];
        }
        return out;
    }
    if (!v.is_object()) {
        return std::unexpected(type_error(v, fmt::format("struct {}", record)));
    }
    // Every key seen so far, when any repeated key is an error: one look-up per member keeps the
    // check linear in the number of members.
    std::unordered_set<std::string_view> seen;
    if (duplicates == Duplicates::any_key) {
        seen.reserve(v.members().size());
    }
    for (const auto& [key, value] : v.members()) {
        std::size_t f = 0;
        while (f < fields.size() && fields[f] != key) {
            ++f;
        }
        const bool known = f < fields.size();
        const bool repeated = duplicates == Duplicates::any_key ? !seen.insert(key).second
                                                                : known && out[f] != nullptr;
        if (repeated) {
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
        if (known) {
            out[f] = &value;
        }
    }
    return out;
}

std::expected<std::string, std::string> read_string(const Value& v) {
    if (!v.is_string()) {
        return std::unexpected(type_error(v, "a string"));
    }
    return v.as_string();
}

std::expected<std::uint64_t, std::string> read_u64(const Value& v) {
    if (v.kind() == Value::Kind::unsigned_integer) {
        return v.as_unsigned();
    }
    if (v.kind() == Value::Kind::negative_integer) {
        return std::unexpected(fmt::format("invalid value: {}, expected u64", describe(v)));
    }
    return std::unexpected(type_error(v, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const Value& v) {
    if (v.kind() == Value::Kind::unsigned_integer) {
        if (v.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(v)));
        }
        return static_cast<std::uint32_t>(v.as_unsigned());
    }
    if (v.kind() == Value::Kind::negative_integer) {
        return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(v)));
    }
    return std::unexpected(type_error(v, "u32"));
}

std::expected<bool, std::string> read_bool(const Value& v) {
    if (v.kind() != Value::Kind::boolean) {
        return std::unexpected(type_error(v, "a boolean"));
    }
    return v.as_bool();
}

}  // namespace velutone::json
