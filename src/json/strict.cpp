/*
 * Implements the order-keeping JSON `Value` and the strict readers over it. The factories place
 * each alternative by index in the variant, and the accessors fall back to shared empty values for
 * other kinds. `parse` feeds nlohmann's SAX events into a `Builder`, which assembles the tree in
 * place while counting kept values and open containers; given a `Vocabulary`, it drops the values
 * under unlisted keys. The conversions to and from nlohmann::json recurse with the same depth
 * limit. `read_record` maps object members or array positions to pointers into the `Value`, and
 * the scalar readers check the kind and word their errors through `describe`.
 */
#include "json/strict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

namespace velutone::json {

Value Value::make_bool(bool b) {
    // The index, not the argument's type, picks the alternative, so `kind()` always reports the
    // factory that was used (index 1 is Kind::boolean).
    return Value(Data(std::in_place_index<1>, b));
}

Value Value::make_unsigned(std::uint64_t u) {
    return Value(Data(std::in_place_index<2>, u));
}

Value Value::make_negative(std::int64_t i) {
    return Value(Data(std::in_place_index<3>, i));
}

Value Value::make_float(double d) {
    return Value(Data(std::in_place_index<4>, d));
}

Value Value::make_string(std::string s) {
    return Value(Data(std::in_place_index<5>, std::move(s)));
}

Value Value::make_array(std::vector<Value> items) {
    return Value(Data(std::in_place_index<6>, std::move(items)));
}

Value Value::make_object(std::vector<Member> members) {
    return Value(Data(std::in_place_index<7>, std::move(members)));
}

namespace {

// Each T gets one function-local static empty value, so the accessors can return a reference even
// for another kind; C++ makes its first initialisation thread-safe.
template <typename T>
const T& get_or_empty(const T* v) {
    static const T empty;
    return v != nullptr ? *v : empty;
}

}  // namespace

const std::string& Value::as_string() const {
    return get_or_empty(std::get_if<std::string>(&data_));
}

const std::vector<Value>& Value::items() const {
    return get_or_empty(std::get_if<std::vector<Value>>(&data_));
}

const std::vector<Member>& Value::members() const {
    return get_or_empty(std::get_if<std::vector<Member>>(&data_));
}

// Scans from the back so the last of repeated keys wins. For a non-object, `members()` is the
// shared empty vector and the result is null.
const Value* Value::find_last(std::string_view key) const {
    const auto& all = members();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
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

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds a `Value` from nlohmann's SAX events. Every value gets its slot when it starts: the
// root, a new last element of the open array's children, or the member that its key opened.
// The children of open containers wait in `items_` and `members_` (deques: a slot stays where
// it is while later ones are added); a container that closes takes exactly its own children
// from their end. Values that are not kept get no slot.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit Builder(const Vocabulary* vocabulary) : vocabulary_(vocabulary) {}

    // A recorded message takes precedence over whatever was built. `root_` is moved out, so only
    // the first call gets the tree.
    std::expected<Value, std::string> result() {
        if (!error_.empty()) {
            return std::unexpected(error_);
        }
        return std::move(root_);
    }

    bool null() override { return put(Value::make_null()); }
    bool boolean(bool b) override { return put(Value::make_bool(b)); }
    bool number_integer(number_integer_t i) override {
        // nlohmann reports every integer written with '-' here, and only those.
        return put(Value::make_negative(i));
    }
    bool number_unsigned(number_unsigned_t u) override { return put(Value::make_unsigned(u)); }
    bool number_float(number_float_t d, const string_t&) override {
        return put(Value::make_float(d));
    }
    bool string(string_t& s) override {
        // Copied, not moved: the copy is exactly as long as the text, and the lexer keeps its
        // buffer for the next string.
        return put(Value::make_string(std::string(s.data(), s.size())));
    }
    // The JSON input format never produces this event, but the interface requires the override;
    // refusing it stops the parse.
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override;
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

  private:
    // How the values below a container are kept.
    enum class Keep { filtered, whole, none };

    struct Open {
        bool object;
        Keep keep;
        Value* slot;        // where the container goes when it closes; null when not kept
        std::size_t first;  // its first child in items_ or members_
    };

    // A null `value` means the value is still read and checked by the parser but stored nowhere;
    // `keep` says how the children below it are kept.
    struct Slot {
        Value* value;
        Keep keep;
    };

    // Keeps only the first message, so later failures caused by the stop do not hide the cause.
    // Returning false makes nlohmann abort the parse.
    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    // Increments before comparing, so exactly kMaxValues values pass and the next one fails.
    bool count() {
        if (++values_ > kMaxValues) {
            return fail(fmt::format("more than {} values", kMaxValues));
        }
        return true;
    }

    // The slot of the value that starts now (its key already gave it one inside an object).
    std::optional<Slot> next_slot() {
        // The root is counted here. Inside an object the key has already counted and created the
        // member, so `pending_` is returned uncounted.
        if (open_.empty()) {
            return count() ? std::optional(Slot{&root_, vocabulary_ ? Keep::filtered : Keep::whole})
                           : std::nullopt;
        }
        const Open& top = open_.back();
        if (top.object) {
            return pending_;
        }
        // Elements of a dropped array get neither a slot nor a count.
        if (top.keep == Keep::none) {
            return Slot{nullptr, Keep::none};
        }
        if (!count()) {
            return std::nullopt;
        }
        // `emplace_back` on a deque keeps references to existing elements valid, so the slots of
        // enclosing open containers, which sit earlier in `items_`, stay usable.
        items_.emplace_back();
        return Slot{&items_.back(), top.keep};
    }

    // Scalars: with a null slot the value has been validated by the lexer and is discarded.
    bool put(Value v) {
        const auto slot = next_slot();
        if (!slot) {
            return false;
        }
        if (slot->value != nullptr) {
            *slot->value = std::move(v);
        }
        return true;
    }

    // Depth is checked before taking a slot, so a too-deep container is not counted. With 128
    // containers open, the 129th fails.
    bool open(bool object) {
        if (open_.size() >= kMaxDepth) {
            return fail(too_deep());
        }
        const auto slot = next_slot();
        if (!slot) {
            return false;
        }
        open_.push_back(
            Open{object, slot->keep, slot->value, object ? members_.size() : items_.size()});
        return true;
    }

    // An unkept container never added children, so nothing remains to take. For a kept one, its
    // children are exactly the range from `first` to the end, since every deeper container has
    // already taken its own.
    bool close() {
        const Open done = open_.back();
        open_.pop_back();
        if (done.slot == nullptr) {
            return true;
        }
        if (done.object) {
            *done.slot = Value::make_object(take(members_, done.first));
        } else {
            *done.slot = Value::make_array(take(items_, done.first));
        }
        return true;
    }

    // Moves [first, end) into a vector of exactly that size, then shrinks the deque back to
    // `first`; shrinking invalidates only the removed elements.
    template <typename T>
    static std::vector<T> take(std::deque<T>& from, std::size_t first) {
        std::vector<T> out;
        out.reserve(from.size() - first);
        std::move(from.begin() + static_cast<std::ptrdiff_t>(first), from.end(),
                  std::back_inserter(out));
        from.resize(first);
        return out;
    }

    // Null keeps everything. `key()` dereferences it only under Keep::filtered, which only a
    // non-null vocabulary ever sets (at the root).
    const Vocabulary* vocabulary_;
    Value root_;
    std::vector<Open> open_;
    std::deque<Value> items_;
    std::deque<Member> members_;
    Slot pending_{nullptr, Keep::none};  // the slot that the last key gave its value
    std::size_t values_ = 0;
    std::string error_;
};

// Example with keys {"rows"} and whole {"meta"}: in {"rows":[1],"x":{"y":2},"meta":{"z":3}},
// "rows" keeps its array, "x" stays as a member with a null value and its inside is not counted,
// and "meta" is kept whole. That counts 6 values: the root, "rows", 1, "x", "meta" and "z".
bool Builder::key(string_t& k) {
    const Keep keep = open_.back().keep;
    if (keep == Keep::none) {
        pending_ = {nullptr, Keep::none};
        return true;
    }
    if (!count()) {
        return false;
    }
    // The member is appended before its value exists; the value is written later through the
    // pointer stored in `pending_`.
    members_.emplace_back(std::string(k.data(), k.size()), Value());
    Value* slot = &members_.back().second;
    // Under Keep::whole the vocabulary is not consulted, so it is never dereferenced when absent.
    if (keep == Keep::whole || listed(vocabulary_->whole, k)) {
        pending_ = {slot, Keep::whole};
    } else if (listed(vocabulary_->keys, k)) {
        pending_ = {slot, Keep::filtered};
    } else {
        pending_ = {nullptr, Keep::none};  // the member stays with its null value
    }
    return true;
}

std::string type_error(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The final `true` is nlohmann's strict flag: input left over after the one value is an error.
std::expected<Value, std::string> parse_with(std::string_view text, const Vocabulary* vocabulary) {
    // nlohmann's lexer skips a leading UTF-8 byte-order mark, which is no JSON white space.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("byte-order mark before the JSON value"));
    }
    Builder builder(vocabulary);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true);
    auto result = builder.result();
    // Covers a false return without a recorded message, so a failed parse is never reported as
    // success.
    if (!ok && result) {
        return std::unexpected(std::string("malformed JSON"));
    }
    return result;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
    return parse_with(text, nullptr);
}

std::expected<Value, std::string> parse(std::string_view text, const Vocabulary& vocabulary) {
    return parse_with(text, &vocabulary);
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
    // nlohmann::json objects are sorted by key, so the document order of members is lost here.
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
    // A generic object yields its members in key order, which becomes the member order of the
    // result.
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
            // `dump` quotes and escapes the text, so a string with a quote or control character
            // stays on one readable line.
            return fmt::format("string {}", nlohmann::json(v.as_string()).dump());
        case Value::Kind::array:
            return "sequence";
        case Value::Kind::object:
            return "map";
    }
    // Reached only for a kind outside the enumerators; without it the function could fall off its
    // end.
    return "unknown";
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

// Array form by position: with fields {a,b,c}, [1,2] gives {&1,&2,null}, and [1,2,3,4] fails with
// "invalid length 4, expected struct R with 3 elements". Object form: each member is looked up
// linearly in `fields`, and its unknown value is never examined.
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
        // In any_key mode every key is inserted, so {"x":1,"x":2} fails even when "x" is no field.
        // In known_keys mode only a field already filled counts as repeated.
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
        // e.g. 4294967296 fails as "invalid value: integer `4294967296`, expected u32".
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
