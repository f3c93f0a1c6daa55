// The now-playing messages as one connection sees them: which frames announce which song.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "metadata.hpp"
#include "support/case_name.hpp"
#include "support/process.hpp"

namespace velutone::metadata {
namespace {

using test::PrintTo;
using Songs = std::vector<std::pair<std::string, std::string>>;

std::string song(const std::string& artist, const std::string& title) {
    return fmt::format(R"({{"artist":"{}","title":"{}"}})", artist, title);
}
// Wraps any JSON text as the `np.now_playing.song` value, so cases can put malformed songs (a
// missing title, a number, an array) in the song's place.
std::string np(const std::string& song_json) {
    return fmt::format(R"({{"np":{{"now_playing":{{"song":{}}}}}}})", song_json);
}
// A pushed publication.
std::string pub(const std::string& artist, const std::string& title) {
    return fmt::format(R"({{"pub":{{"data":{}}}}})", np(song(artist, title)));
}
// A publication element of the answer to the connection.
std::string element(const std::string& artist, const std::string& title) {
    return fmt::format(R"({{"data":{}}})", np(song(artist, title)));
}
// The answer to the connection with the given `subs` value.
std::string connect(const std::string& subs) {
    // `subs` is inserted unescaped, so it can be any JSON text; the extra "client" key is one the
    // reader has to tolerate.
    return fmt::format(R"({{"connect":{{"client":"c1","subs":{}}}}})", subs);
}
// `publications` is the comma-joined text of the elements, inserted unescaped between the array
// brackets of one channel entry.
std::string channel(const std::string& publications) {
    return fmt::format(R"({{"station:orvenna_velutone":{{"publications":[{}]}}}})", publications);
}

// The answer to the connection with the song A / T, its channel's entry padded with zeros to `size`
// bytes where the reader keeps them (`subs` is held whole).
std::string padded_connect(std::size_t size) {
    // Closes the pad array, adds the publications array holding A / T, then closes the channel
    // entry, `subs`, `connect` and the top-level object: the eight doubled braces give four
    // literal ones.
    const std::string tail = fmt::format(R"(],"publications":[{}]}}}}}}}})", element("A", "T"));
    // Opens the frame with the pad array already holding its first 0, so every later addition is a
    // comma and a zero.
    std::string text = R"({"connect":{"subs":{"station:orvenna_velutone":{"pad":[0)";
    // Each ",0" adds two bytes, and the loop stops before text plus tail would pass `size`. The
    // result is therefore `size` or `size - 1` bytes: if text plus tail is 99 and `size` is 100,
    // adding two bytes would give 101, so the loop stops at 99.
    while (text.size() + 2 + tail.size() <= size)
        text += ",0";
    text += tail;
    // Fills the one byte the loop may leave with a trailing blank, which the reader skips, as the
    // blanks_around_the_value case shows.
    text.resize(size, ' ');
    return text;
}

// One parameter of the Messages suite; `name` becomes the test's name suffix.
struct Case {
    const char* name;
    std::vector<std::string> frames;  // one connection, in order
    // Artist and title pairs expected from the sink, in order; each is also expected as one
    // printed line.
    Songs announced;
};

std::vector<Case> cases() {
    // All frames of a case go through one LastPair. A pair equal to the last one kept is not
    // announced again, and a fresh LastPair matches the empty pair, so a lone `pub("", "")`
    // announces nothing. A rejected frame announces nothing, including its `connect` part, and
    // later frames are still read.
    return {
        {"connect_answer_carries_the_song", {connect(channel(element("A", "T")))}, {{"A", "T"}}},
        {"repeated_song_is_announced_once",
         {pub("A", "T"), pub("A", "T"), pub("A", "T")},
         {{"A", "T"}}},
        {"title_change_is_announced", {pub("A", "T"), pub("A", "U")}, {{"A", "T"}, {"A", "U"}}},
        {"artist_change_is_announced", {pub("A", "T"), pub("B", "T")}, {{"A", "T"}, {"B", "T"}}},
        {"empty_pair_equals_the_starting_pair", {pub("", "")}, {}},
        {"empty_pair_after_a_song", {pub("A", "T"), pub("", "")}, {{"A", "T"}, {"", ""}}},
        {"connect_and_pub_same_song",
         {fmt::format(R"({{"connect":{{"subs":{}}},"pub":{{"data":{}}}}})",
                      channel(element("A", "T")), np(song("A", "T")))},
         {{"A", "T"}}},
        {"connect_and_pub_two_songs_connect_first",
         {fmt::format(R"({{"pub":{{"data":{}}},"connect":{{"subs":{}}}}})", np(song("B", "U")),
                      channel(element("A", "T")))},
         {{"A", "T"}, {"B", "U"}}},
        {"two_values_in_one_frame", {pub("A", "T") + "\n" + pub("B", "U")}, {}},
        {"blanks_around_the_value", {" \r\n\t" + pub("A", "T") + "\n "}, {{"A", "T"}}},
        {"empty_frame", {"", pub("A", "T")}, {{"A", "T"}}},
        {"not_json", {"hello", "{", pub("A", "T")}, {{"A", "T"}}},
        {"pub_title_missing_rejects_the_connect_part_too",
         {fmt::format(R"({{"connect":{{"subs":{}}},"pub":{{"data":{}}}}})",
                      channel(element("A", "T")), np(R"({"artist":"B"})"))},
         {}},
        {"pub_title_null_rejects",
         {fmt::format(R"({{"pub":{{"data":{}}}}})", np(R"({"artist":"B","title":null})"))},
         {}},
        {"artist_number_rejects",
         {fmt::format(R"({{"pub":{{"data":{}}}}})", np(R"({"artist":1,"title":"T"})"))},
         {}},
        {"pub_without_data_rejects", {R"({"pub":{}})", pub("A", "T")}, {{"A", "T"}}},
        {"pub_data_null_rejects", {R"({"pub":{"data":null}})"}, {}},
        {"pub_without_np_announces_nothing_but_connect_counts",
         {fmt::format(R"({{"connect":{{"subs":{}}},"pub":{{"data":{{}}}}}})",
                      channel(element("A", "T")))},
         {{"A", "T"}}},
        {"np_now_playing_null_rejects", {R"({"pub":{"data":{"np":{"now_playing":null}}}})"}, {}},
        {"np_null_is_absent", {R"({"pub":{"data":{"np":null}}})", pub("A", "T")}, {{"A", "T"}}},
        {"connect_null_is_absent", {R"({"connect":null,"pub":null})"}, {}},
        {"connect_string_rejects",
         {fmt::format(R"({{"connect":"x","pub":{}}})", R"({"data":)" + np(song("A", "T")) + "}")},
         {}},
        {"top_level_null_rejects", {"null", "[]", "7"}, {}},
        {"first_element_without_np_is_skipped",
         {connect(channel(R"({"data":{"other":1}},)" + element("A", "T")))},
         {{"A", "T"}}},
        {"first_element_without_data_is_skipped",
         {connect(channel(R"({"offset":3},)" + element("A", "T")))},
         {{"A", "T"}}},
        {"first_element_with_bad_song_is_skipped",
         {connect(channel(fmt::format(R"({{"data":{}}},)", np(R"({"artist":"X"})")) +
                          element("A", "T")))},
         {{"A", "T"}}},
        // `subs` is held as a generic value: a repeated key in it keeps its last value.
        {"element_with_repeated_key_keeps_the_last",
         {connect(channel(
             fmt::format(R"({{"data":{}}},)", np(R"({"artist":"X","title":"Y","title":"Z"})")) +
             element("A", "T")))},
         {{"X", "Z"}}},
        {"first_entry_in_key_order_without_publications_ends_the_search",
         {connect(fmt::format(R"({{"zz":{{"publications":[{}]}},"aa":{{"other":[]}}}})",
                              element("A", "T"))),
          pub("B", "U")},
         {{"B", "U"}}},
        {"entries_visited_in_key_order",
         {connect(fmt::format(R"({{"zz":{{"publications":[{}]}},"aa":{{"publications":[{}]}}}})",
                              element("Z", "Z"), R"({"data":{}})"))},
         {{"Z", "Z"}}},
        {"publications_not_an_array",
         {connect(R"({"station:orvenna_velutone":{"publications":{}}})")},
         {}},
        {"entry_not_an_object", {connect(R"({"station:orvenna_velutone":[1]})")}, {}},
        {"subs_missing", {R"({"connect":{"client":"c"}})", pub("A", "T")}, {{"A", "T"}}},
        {"subs_null", {R"({"connect":{"subs":null}})", pub("A", "T")}, {{"A", "T"}}},
        {"subs_string", {R"({"connect":{"subs":"s"}})", pub("A", "T")}, {{"A", "T"}}},
        {"subs_empty_object", {R"({"connect":{"subs":{}}})", pub("A", "T")}, {{"A", "T"}}},
        {"subs_with_repeated_key_keeps_the_last",
         {connect(fmt::format(R"({{"ch":{{"publications":[{}]}},"ch":{{"publications":[{}]}}}})",
                              element("A", "T"), element("B", "U")))},
         {{"B", "U"}}},
        {"array_form_publication", {R"([null,[[[[["A","T"]]]]]])"}, {{"A", "T"}}},
        {"array_form_mixed_with_objects",
         {R"({"pub":[{"np":[{"song":["A","T"]}]}]})"},
         {{"A", "T"}}},
        {"array_form_song_with_a_third_value",
         {R"({"pub":{"data":{"np":{"now_playing":{"song":["A","T","x"]}}}}})"},
         {}},
        {"array_form_song_missing_title",
         {R"({"pub":{"data":{"np":{"now_playing":{"song":["A"]}}}}})"},
         {}},
        {"array_form_missing_optional_tail", {R"([[]])", R"([])", R"({"pub":{"data":[]}})"}, {}},
        {"array_form_missing_required_value", {R"({"pub":[]})", pub("A", "T")}, {{"A", "T"}}},
        {"array_form_message_with_three_values",
         {fmt::format(R"([null,{},1])", R"({"data":)" + np(song("A", "T")) + "}")},
         {}},
        {"array_form_element",
         {connect(R"({"ch":{"publications":[[{"np":[[["A","T"]]]}]]}})")},
         {{"A", "T"}}},
        {"unknown_keys_at_every_level",
         {R"({"x":1,"pub":{"y":[1,{"z":null}],"data":{"offset":2,"np":{"station":{"id":1},"now_playing":{"elapsed":3,"song":{"id":"s","artist":"A","art":null,"title":"T"}}}}},"x":2})"},
         {{"A", "T"}}},
        {"repeated_known_key_rejects",
         {R"({"pub":{"data":{"np":{"now_playing":{"song":{"artist":"A","title":"T","artist":"A"}}}}}})"},
         {}},
        {"repeated_pub_rejects",
         {pub("A", "T").substr(0, pub("A", "T").size() - 1) + R"(,"pub":null})"},
         {}},
        {"frame_nested_too_deep_is_passed_over",
         {connect(channel(std::string(200, '[') + std::string(200, ']'))), pub("A", "T")},
         {{"A", "T"}}},
        // No frame that the feed reads holds more values than the JSON reader takes.
        {"frame_at_the_size_cap_padded_inside_subs",
         {padded_connect(kMaxFrameBytes)},
         {{"A", "T"}}},
        {"escapes_are_decoded",
         {pub(R"(Caf\u00e9 \"Q\")", R"(a\/b)")},
         {{"Caf\xC3\xA9 \"Q\"", "a/b"}}},
    };
}

// Parameterized on Case, with no setup of its own.
class Messages : public testing::TestWithParam<Case> {};

// Feeds every frame of a case through handle_text and checks three results: the sink's events, the
// lines printed to standard output, and the process-wide current song.
TEST_P(Messages, AnnounceExactlyTheExpectedSongs) {
    const Case& c = GetParam();
    Songs events;
    // Records each announcement and checks that its payload serializes exactly as to_json of the
    // same pair, so no key beyond artist and title, and no other order, is accepted. `at` throws
    // on a missing key, which fails the case.
    EventSink emit = [&](std::string_view name, nlohmann::json payload) {
        EXPECT_EQ(name, "now-playing");
        events.emplace_back(payload.at("artist").get<std::string>(),
                            payload.at("title").get<std::string>());
        EXPECT_EQ(payload.dump(),
                  to_json(NowPlaying{events.back().first, events.back().second}).dump());
    };
    // Fresh for each case, like a new connection; its starting pair is what the empty pair
    // compares equal to.
    LastPair last;
    // Captures file descriptor 1 from here on; the text is read only after all frames are handled.
    test::CapturedFd out(1);
    for (const auto& frame : c.frames)
        handle_text(frame, last, emit);
    const std::string lines = out.text();

    EXPECT_EQ(events, c.announced);
    std::string expected_lines;
    for (const auto& [a, t] : c.announced)
        expected_lines += fmt::format("[Metadata] {} — {}\n", a, t);
    EXPECT_EQ(lines, expected_lines);
    // get_current is shared by the whole process and outlives each LastPair, so a case that
    // announces nothing cannot check it: an earlier case has already left its song there.
    if (!c.announced.empty()) {
        EXPECT_EQ(get_current(), (NowPlaying{c.announced.back().first, c.announced.back().second}));
    }
}

// gtest takes the case name as the test name, so each name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Messages, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A value nested deeper than a frame may be: it cannot come from the station, only from a caller
// of extract_from_subs, which passes over it like any element that is no publication.
TEST(ExtractFromSubs, PassesOverAnElementNestedTooDeep) {
    // Builds `levels` nested arrays: one to start, wrapped `levels - 1` times, each step moving
    // rather than copying, which keeps 100000 levels linear. The element then sits one level
    // deeper inside `publications`.
    for (std::size_t levels : {json::kMaxDepth, std::size_t{100000}}) {
        nlohmann::json deep = nlohmann::json::array();
        for (std::size_t i = 1; i < levels; ++i) {
            nlohmann::json outer = nlohmann::json::array();
            outer.push_back(std::move(deep));
            deep = std::move(outer);
        }
        nlohmann::json publications = nlohmann::json::array();  // moved in: nothing copies it
        publications.push_back(std::move(deep));
        publications.push_back(nlohmann::json::parse(element("A", "T")));
        // A default-constructed json is null; `operator[]` turns it into an object, building the
        // channel entry as it goes.
        nlohmann::json subs;
        subs["station:orvenna_velutone"]["publications"] = std::move(publications);
        // The deep element has to be passed over and the A / T element after it returned; `levels`
        // tags a failure with the depth that caused it.
        EXPECT_EQ(extract_from_subs(subs), (NowPlaying{"A", "T"})) << levels;
    }
}

// Compact output: no spaces, artist before title, quote and newline escaped.
TEST(NowPlayingJson, IsCompactWithArtistThenTitle) {
    EXPECT_EQ(to_json(NowPlaying{"A \"x\"", "T\n"}).dump(),
              R"({"artist":"A \"x\"","title":"T\n"})");
}

TEST(SubscribeMessage, ReadsAsAMessageWithoutASong) {
    // The subscription itself is valid JSON of the message family only by accident; it must
    // never announce anything if echoed back.
    LastPair last;
    // Any call to the sink adds an element, whatever its name or payload.
    Songs events;
    handle_text(R"({"subs":{"station:orvenna_velutone":{"recover":true}}})", last,
                [&](std::string_view, nlohmann::json) { events.emplace_back(); });
    EXPECT_TRUE(events.empty());
}

}  // namespace

// Lets gtest print a NowPlaying in failure messages; it lives in NowPlaying's namespace so that
// argument-dependent lookup finds it.
void PrintTo(const NowPlaying& song, std::ostream* os) {
    *os << song.artist << " / " << song.title;
}

}  // namespace velutone::metadata
