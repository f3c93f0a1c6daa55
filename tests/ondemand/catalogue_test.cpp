// The catalogue records: reader error texts and the array forms, and the track writer. The
// catalogue's behaviour as a whole (pages, messages) is tested through fetch_library.
#include "ondemand/catalogue.hpp"

#include <gtest/gtest.h>

namespace velutone::ondemand {
namespace {

// Each body is one the reader rejects, and the message names the record being read:
// OnDemandResponse, OnDemandRow or OnDemandMedia. The array forms are included too. A row there is
// [track_id, download_url, media], and its empty media array lacks `artist`.
TEST(Catalogue, ReaderErrorsNameTheRecord) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {R"("page")", "invalid type: string \"page\", expected struct OnDemandResponse"},
        {R"({"page":1,"per_page":1,"total":1,"total_pages":1,"rows":[5]})",
         "invalid type: integer `5`, expected struct OnDemandRow"},
        {R"({"page":1,"per_page":1,"total":1,"total_pages":1,"rows":[["t","/u",[]]]})",
         "missing field `artist`"},
        {R"({"page":1,"per_page":1,"total":1,"total_pages":1,"rows":[["t","/u",true]]})",
         "invalid type: boolean `true`, expected struct OnDemandMedia"},
        {R"({"page":1,"per_page":1,"total":1,"total_pages":1})", "missing field `rows`"},
        {R"({"page":1,"per_page":1,"total":1,"total_pages":1,"rows":{}})",
         "invalid type: map, expected a sequence"},
        {R"([1,1,1,1,[],0])", "invalid length 6, expected struct OnDemandResponse with 5 elements"},
        {R"([1,1,1,1])", "missing field `rows`"},
    };
    // Every body must fail with exactly this text.
    for (const auto& c : cases) {
        auto r = read_response(std::string_view(c.body));
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
}

// In the array form, the response's positions are page, per_page, total, total_pages and rows. A
// media array of three values leaves album and genre empty and custom_fields unset. Six values
// also give album, genre and a custom_fields object.
TEST(Catalogue, ArrayFormsTakeTrailingDefaults) {
    auto r = read_response(
        std::string_view(R"([2,100,1,3,[["t1","/a.flac",["Ar","Ti","art"]],)"
                         R"(["t2","/b.flac",["Ar2","Ti2","art2","Al","Ge",{"label":"L"}]]]])"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->page, 2u);
    EXPECT_EQ(r->total_pages, 3u);
    ASSERT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(r->rows[0].media.album, "");
    EXPECT_EQ(r->rows[0].media.genre, "");
    EXPECT_FALSE(r->rows[0].media.custom_fields);
    EXPECT_EQ(r->rows[1].media.album, "Al");
    ASSERT_TRUE(r->rows[1].media.custom_fields);
    EXPECT_EQ(r->rows[1].media.custom_fields->label, "L");
}

// The row's media takes artist, title, art, album, genre and custom_fields in that order. The
// writer puts art before artist, joins the origin to the path, keeps an empty album as "" and
// writes an unset year as null.
TEST(Catalogue, TrackIsWrittenInKeyOrderWithNulls) {
    OnDemandRow row{"id-1", "/files/x.flac", {"Artist \"A\"", "Title", "art", "", "Jazz", {}}};
    row.media.custom_fields = OnDemandCustomFields{"Label", std::nullopt, "src"};
    const auto track = OnDemandTrack::from(std::move(row), "https://host:8443");
    EXPECT_EQ(to_json(track).dump(),
              R"({"track_id":"id-1","download_url":"https://host:8443/files/x.flac","art":"art",)"
              R"("artist":"Artist \"A\"","title":"Title","album":"","genre":"Jazz",)"
              R"("label":"Label","year":null,"source":"src"})");
    // An empty list is written as "[]".
    EXPECT_EQ(to_json(std::vector<OnDemandTrack>{}).dump(), "[]");
}

}  // namespace
}  // namespace velutone::ondemand
