/*
 * Exercises the strict JSON layer. Its parser keeps object members in document order, repeated
 * keys included, and classifies numbers by how they are written. It refuses trailing text, bad
 * bytes, and documents that are too deep or too large, and it can drop the values that no record
 * under a vocabulary reads. Parsed values then feed record and scalar readers that give exact
 * error texts. They also round-trip through nlohmann::json, with depth bounds checked in both
 * directions.
 */
#include "json/strict.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

namespace velutone::json {
namespace {

TEST(StrictJson, ParseKeepsRepeatedKeysInDocumentOrder) {
    // Repeated keys are no error at parse time: members() keeps all three, and find_last picks the
    // later "b", so the value read is 3, not 1.
    auto v = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->members()[0].first, "b");
    EXPECT_EQ(v->members()[1].first, "a");
    EXPECT_EQ(v->members()[2].first, "b");
    ASSERT_NE(v->find_last("b"), nullptr);
    EXPECT_EQ(v->find_last("b")->as_unsigned(), 3u);
}

TEST(StrictJson, ParseClassifiesNumbersByHowTheyAreWritten) {
    struct Case {
        const char* text;
        Value::Kind kind;
    };
    // The kind follows the text. "-0" stays a negative integer although its value is zero. A point
    // or an exponent makes the value floating, even for 1.0. An integer too large for 64 unsigned
    // bits becomes floating instead of failing.
    const Case cases[] = {
        {"0", Value::Kind::unsigned_integer},
        {"4294967296", Value::Kind::unsigned_integer},
        {"-1", Value::Kind::negative_integer},
        {"-0", Value::Kind::negative_integer},
        {"1.0", Value::Kind::floating},
        {"1e2", Value::Kind::floating},
        {"184467440737095516160", Value::Kind::floating},  // beyond 64 bits
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
}

TEST(StrictJson, ParseRefusesAnythingButOneValue) {
    // Each entry fails for its own reason: empty or blank input, a second value or trailing
    // characters, a trailing comma, a cut-off literal, an invalid byte inside a string, single
    // quotes, markup, or a key without a value.
    const char* bad[] = {
        "",    "   ",      "{} {}", "{}x",    "[1,]",  "{\"a\":1,}",
        "nul", "\"\xff\"", "'a'",   "<html>", "[1] 2", "{\"a\"}",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(parse(text)) << text;
    }
    // Space, newline, tab and carriage return are all accepted around the value.
    EXPECT_TRUE(parse(" \n{\"a\":[1,{}]}\t\r\n "));
    EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));  // a byte-order mark is no white space
    EXPECT_FALSE(parse("{}\f"));            // nor is a form feed
}

TEST(StrictJson, ParseBoundsNesting) {
    // Exactly kMaxDepth nested arrays parse, and one level more is refused with an error that
    // mentions nesting. The 100000-bracket input shows the depth limit stops the parser before
    // recursion could exhaust the stack.
    std::string deep(kMaxDepth, '[');
    deep += std::string(kMaxDepth, ']');
    EXPECT_TRUE(parse(deep));
    std::string deeper(kMaxDepth + 1, '[');
    deeper += std::string(kMaxDepth + 1, ']');
    auto v = parse(deeper);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("nesting"), std::string::npos) << v.error();
    EXPECT_FALSE(parse(std::string(100000, '[')));  // no stack exhaustion
}

// An array of `count` zeros: count + 1 values.
std::string zeros(std::size_t count) {
    std::string out = "[0";
    // The loop starts at 1 because "[0" already holds the first zero, so zeros(0) and zeros(1)
    // both give "[0]".
    for (std::size_t i = 1; i < count; ++i) {
        out += ",0";
    }
    return out + "]";
}

// Under this vocabulary, values under "a" and "b" are kept and read further, and a value under "w"
// is kept whole, whatever keys it holds. Any other key keeps only its key, with a null value.
constexpr std::array<std::string_view, 2> kKeys = {"a", "b"};
constexpr std::array<std::string_view, 1> kWhole = {"w"};
constexpr Vocabulary kVocabulary{kKeys, kWhole};

TEST(StrictJson, ParseBoundsTheNumberOfValues) {
    struct Case {
        std::string text;
        bool with_vocabulary;
        bool taken;
    };
    std::string members = "{";
    for (std::size_t i = 0; i < kMaxValues; ++i) {
        members += R"("":0,)";
    }
    // Replaces the final comma with the closing brace. The object then holds kMaxValues members,
    // which with the object itself makes kMaxValues + 1 values.
    members.back() = '}';
    // zeros(kMaxValues - 1) makes kMaxValues values in all and is taken, while zeros(kMaxValues)
    // makes one more and is refused. With the vocabulary, "x" keeps only its key, so the 2 *
    // kMaxValues zeros beneath it are not counted.
    const Case cases[] = {
        {zeros(kMaxValues - 1), false, true},
        {zeros(kMaxValues), false, false},
        {members, false, false},  // each member counts once
        {members, true, false},   // also a member that keeps only its key
        {R"({"x":)" + zeros(2 * kMaxValues) + "}", false, false},
        {R"({"x":)" + zeros(2 * kMaxValues) + "}", true, true},  // values not kept do not count
    };
    for (const auto& c : cases) {
        const auto v = c.with_vocabulary ? parse(c.text, kVocabulary) : parse(c.text);
        EXPECT_EQ(v.has_value(), c.taken) << c.text.substr(0, 20) << " " << c.with_vocabulary;
        // The message is checked only where a refusal was expected and happened; it names the
        // limit, 524288.
        if (!c.taken && !v) {
            EXPECT_EQ(v.error(), "more than 524288 values");
        }
    }
}

TEST(StrictJson, ParseByAVocabularyKeepsOnlyWhatItsRecordsRead) {
    struct Case {
        const char* text;
        const char* kept;  // the value kept, as a text parsed without a vocabulary
    };
    // "x" is not in the vocabulary, so its value turns null wherever it appears, at the top,
    // inside "a" and inside the object in the "b" array. Arrays are read into, so "z" in array
    // elements is nulled too. A bare string at the top is kept.
    const Case cases[] = {
        {R"({"a":{"b":[1,{"x":2,"b":3}],"x":[4]},"x":{"a":1}})",
         R"({"a":{"b":[1,{"x":null,"b":3}],"x":null},"x":null})"},
        {R"({"w":{"x":[1,{"y":{"z":2}}]},"x":5})", R"({"w":{"x":[1,{"y":{"z":2}}]},"x":null})"},
        {R"([{"a":1,"z":[2]},[{"z":3}]])", R"([{"a":1,"z":null},[{"z":null}]])"},
        {R"("s")", R"("s")"},
    };
    for (const auto& c : cases) {
        const auto v = parse(c.text, kVocabulary);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        // Both sides go through to_generic, so the kept document must equal the expected text
        // parsed with no vocabulary.
        EXPECT_EQ(to_generic(*v), to_generic(*parse(c.kept))) << c.text;
    }
    // A key not kept still counts for the repeated-key rule ...
    static constexpr std::array<std::string_view, 1> kFields = {"a"};
    // "z" appears twice and both of its values are dropped, but the keys remain. So read_record,
    // called without a Duplicates argument, reports the repeated key even though it is not a
    // field, as Duplicates::any_key does below.
    const auto repeated = parse(R"({"z":[1],"a":1,"z":{}})", kVocabulary);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(read_record(*repeated, "R", kFields).error(), "duplicate field `z`");
    // ... and a value not kept must still be well-formed JSON.
    const std::string bad[] = {
        R"({"z":[1,]})",
        "{\"z\":\"\xff\"}",
        R"({"z":{"a"}})",
        R"({"z":1} x)",
        R"({"z":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
    };
    // A dropped value is still checked in full: a trailing comma, an invalid byte, a key without a
    // value, trailing text, and kMaxDepth arrays that together with the enclosing object make one
    // level too many.
    for (const auto& text : bad) {
        EXPECT_FALSE(parse(text, kVocabulary)) << text;
    }
}

TEST(StrictJson, ReadRecordForms) {
    static constexpr std::array<std::string_view, 3> kFields = {"a", "b", "c"};
    struct Case {
        const char* text;
        Duplicates duplicates;
        const char* error;    // empty: accepted
        const char* present;  // one letter per field: 1 present, 0 absent
    };
    // An object fills fields by key in any order and skips unknown keys, even ones with nested
    // values. An array fills fields by position: a shorter one leaves the later fields absent, and
    // a longer one is refused. any_key reports any repeated key, known_keys only a repeated field
    // name. A scalar or null is refused with a type error that names the record.
    const Case cases[] = {
        {R"({"c":3,"a":1})", Duplicates::any_key, "", "101"},
        {R"({"a":1,"x":{"deep":[1,2]},"b":2})", Duplicates::any_key, "", "110"},
        {R"({"a":1,"a":2})", Duplicates::any_key, "duplicate field `a`", ""},
        {R"({"x":1,"x":2})", Duplicates::any_key, "duplicate field `x`", ""},
        {R"({"x":1,"x":2})", Duplicates::known_keys, "", "000"},
        {R"({"a":1,"a":2})", Duplicates::known_keys, "duplicate field `a`", ""},
        {R"([1,2,3])", Duplicates::any_key, "", "111"},
        {R"([1])", Duplicates::any_key, "", "100"},
        {R"([])", Duplicates::any_key, "", "000"},
        {R"([1,2,3,4])", Duplicates::any_key, "invalid length 4, expected struct R with 3 elements",
         ""},
        {R"("a")", Duplicates::any_key, "invalid type: string \"a\", expected struct R", ""},
        {R"(null)", Duplicates::any_key, "invalid type: null, expected struct R", ""},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        auto fields = read_record(*doc, "R", kFields, c.duplicates);
        // An empty error string marks a case that must be accepted.
        if (*c.error != '\0') {
            ASSERT_FALSE(fields) << c.text;
            EXPECT_EQ(fields.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(fields) << c.text << ": " << fields.error();
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            EXPECT_EQ((*fields)[i] != nullptr, c.present[i] == '1') << c.text << " field " << i;
        }
    }
}

TEST(StrictJson, GenericFormKeepsTheLastRepeatedKeyAndSortsKeys) {
    auto v = parse(R"({"b":1,"a":{"x":[true,null,-2,1.5,"s"]},"b":3})");
    ASSERT_TRUE(v) << v.error();
    // to_generic keeps the last value of a repeated key and sorts keys, so "b" becomes 3 and moves
    // after "a". from_generic gives integers back their kinds: "b" at index 1 is unsigned, and -2
    // is negative.
    const auto converted = to_generic(*v);
    ASSERT_TRUE(converted) << converted.error();
    const nlohmann::json& generic = *converted;
    EXPECT_EQ(generic.dump(), R"({"a":{"x":[true,null,-2,1.5,"s"]},"b":3})");
    const auto round_trip = from_generic(generic);
    ASSERT_TRUE(round_trip) << round_trip.error();
    EXPECT_EQ(to_generic(*round_trip), generic);
    const Value& back = *round_trip;
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back.members()[1].second.kind(), Value::Kind::unsigned_integer);
    EXPECT_EQ(back.members()[0].second.members()[0].second.items()[2].kind(),
              Value::Kind::negative_integer);
}

// `levels` arrays, each holding the next, the innermost holding `leaf`.
nlohmann::json nested_generic(std::size_t levels, nlohmann::json leaf) {
    nlohmann::json v = std::move(leaf);
    // Each pass wraps the value in a one-element array, so levels 0 returns the leaf itself.
    for (std::size_t i = 0; i < levels; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(StrictJson, GenericConversionsBoundNesting) {
    // kMaxDepth arrays around a scalar are accepted. kMaxDepth + 1 and 100000 levels are both
    // refused with the same message.
    EXPECT_TRUE(from_generic(nested_generic(kMaxDepth, 1)));
    for (std::size_t levels : {kMaxDepth + 1, std::size_t{100000}}) {
        const auto v = from_generic(nested_generic(levels, 1));
        ASSERT_FALSE(v) << levels;
        EXPECT_EQ(v.error(), "nesting deeper than 128 levels");
    }
    // A value built by hand can be deeper than any parsed one.
    const auto at_bound = from_generic(nested_generic(kMaxDepth, {{"k", 1}}));
    ASSERT_FALSE(at_bound);
    auto deep = from_generic(nested_generic(kMaxDepth - 1, {{"k", 1}}));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_TRUE(to_generic(*deep));
    deep = Value::make_array({std::move(*deep)});
    const auto too_deep = to_generic(*deep);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "nesting deeper than 128 levels");
}

TEST(StrictJson, ScalarReadersTakeExactlyTheirType) {
    struct Case {
        const char* text;
        bool is_u32;
        bool is_string;
    };
    // read_u32 takes only unsigned integers up to 4294967295: not -0, and no floating value, even
    // a whole one such as 1.0 or 1e3. read_string takes any string, the empty one included, and
    // nothing else.
    const Case cases[] = {
        {"0", true, false},           {"4294967295", true, false},
        {"4294967296", false, false}, {"-1", false, false},
        {"-0", false, false},         {"1.5", false, false},
        {"1.0", false, false},        {"1e3", false, false},
        {"\"5\"", false, true},       {"null", false, false},
        {"true", false, false},       {"[]", false, false},
        {"\"\"", false, true},        {"\"\\u00e9\\n\"", false, true},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(read_u32(*doc).has_value(), c.is_u32) << c.text;
        EXPECT_EQ(read_string(*doc).has_value(), c.is_string) << c.text;
    }
    EXPECT_EQ(*read_string(*parse("\"\\u00e9\\n\"")), "\xc3\xa9\n");
    // An error reads "invalid value" when the type is right but out of range, and "invalid type"
    // otherwise, and quotes the number as written.
    EXPECT_EQ(read_u32(*parse("-1")).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_u32(*parse("2.5")).error(), "invalid type: floating point `2.5`, expected u32");
    EXPECT_EQ(read_string(*parse("7")).error(), "invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace velutone::json
