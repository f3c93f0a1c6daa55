// fetch_library against the loopback station: the page loop, the readers' edge cases as the
// page sees them, the messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ondemand/library.hpp"
#include "support/process.hpp"
#include "support/router.hpp"
#include "support/station.hpp"
#include "support/tcp_listener.hpp"
#include "update/loopback_http_server.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;

// A function-local static, so every test in this binary shares one station process, started on
// first use and kept until the program exits. The fixtures reset its pages and redirects instead
// of starting a new station.
test::StationProcess& station() {
    static test::StationProcess s;
    return s;
}

// One page for the station to serve: its number, the body, the HTTP status and the Content-Type.
// All four go on the "catalogue-page" control line. Most cases give only the number and body,
// taking 200 and JSON.
struct ServedPage {
    unsigned page;
    std::string body;
    unsigned status = 200;
    std::string type = "application/json";
};

// A catalogue page with the given rows (JSON texts) and total_pages.
std::string page_json(unsigned page, unsigned total_pages, const std::vector<std::string>& rows) {
    // The doubled braces are fmt escapes for literal ones. "total" is the number of rows given and
    // "per_page" is always 100. For example, page_json(2, 3, {row("c")}) gives
    // {"page":2,"per_page":100,"total":1,"total_pages":3,"rows":[...]} with the one row inside.
    std::string text =
        fmt::format(R"({{"page":{},"per_page":100,"total":{},"total_pages":{},"rows":[)", page,
                    rows.size(), total_pages);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Only rows after the first get a leading comma, so an empty list leaves "rows":[] and a
        // single row has no comma.
        text += (i ? "," : "") + rows[i];
    }
    return text + "]}";
}

// `media_extra` lands inside the "media" object after "art", so it must begin with a comma. The
// cases use it for album, genre, custom_fields and a repeated key. download_url is a path only,
// and the expected tracks show the fetch joins it to the origin.
std::string row(const std::string& id, const std::string& media_extra = "") {
    return fmt::format(
        R"({{"track_id":"{0}","download_url":"/files/{0}.flac","media":{{"artist":"A {0}","title":"T {0}","art":"art {0}"{1}}}}})",
        id, media_extra);
}

// The track written for `row(id)`, with `tail` in place of the last five fields.
std::string track(
    const std::string& id,
    const std::string& tail = R"("album":"","genre":"","label":null,"year":null,"source":null)") {
    // The expected record in the writer's key order: track_id, download_url, art, artist, title,
    // then `tail`. "{{origin}}" comes out as the literal placeholder "{origin}", which replace_all
    // swaps for the station's origin before comparing.
    return fmt::format(
        R"({{"track_id":"{0}","download_url":"{{origin}}/files/{0}.flac","art":"art {0}","artist":"A {0}","title":"T {0}",{1}}})",
        id, tail);
}

// One row of the PagesRecordsAndMessages table. Exactly one of `tracks` and `error` is filled in,
// and an empty `error` is what selects the success checks.
struct Case {
    const char* name;
    std::vector<ServedPage> pages;
    // Success: the JSON array with "{origin}" for the station's origin. Failure: the message.
    std::string tracks;
    std::string error;
    std::vector<unsigned> requested;  // pages asked for, in order
};

// The next search starts after the text just inserted (at + to.size()), so a `to` that itself
// contains `from` is not scanned again and the loop ends. Each "{origin}" in an expected JSON
// array becomes the station's origin this way.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The reader's message for a body it rejects. The fetch prefixes it with "JSON " and the number of
// the failing page, as json1 and the page-2 case show.
constexpr const char kUndecodable[] = "error decoding response body";

// `count` distinct unknown members ("x0":0,"x1":1,...), each followed by a comma: about 1 MB
// for 100,000 of them.
std::string unknown_members(int count) {
    // Values are i % 10, one digit each, so only the keys grow. The trailing commas let the result
    // sit between "{" and a page whose own "{" was cut off by substr(1).
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fmt::format(R"("x{}":{},)", i, i % 10);
    }
    return out;
}

// An array of `count` zeros.
std::string zeros(std::size_t count) {
    // Built as "[0", then ",0" per further element, then "]", so zeros(n) is 2n + 1 bytes. For
    // example, zeros(3) is "[0,0,0]", seven bytes; padded_page depends on this length.
    std::string out = "[0";
    for (std::size_t i = 1; i < count; ++i) {
        out += ",0";
    }
    return out + "]";
}

// `page` with an array of zeros under the unknown key "pad" before its own members, filled up
// with blanks to `size` bytes.
std::string padded_page(const std::string& page, std::size_t size) {
    // The text is `{"pad":` (7 bytes), the zeros (2n + 1), a comma (1) and the page without its
    // "{" (page.size() - 1), so 2n + page.size() + 8 bytes in all. n is chosen to bring that to
    // `size` or one below. For example, a 100-byte page and size 1000 give n = 446 and exactly
    // 1000 bytes. `size` must exceed page.size() + 8, or the unsigned subtraction wraps.
    std::string text = R"({"pad":)" + zeros((size - page.size() - 8) / 2) + "," + page.substr(1);
    // Adds the one blank left over when size - page.size() - 8 is odd. That blank trails the
    // closing brace. The cases that expect success show the reader accepts trailing whitespace,
    // unlike the " x" case.
    text.resize(size, ' ');
    return text;
}

// Each case is served on its own. The `requested` lists show the fetch asks for page 1, then for
// the next page while the page just read has a total_pages above its own number. They also show a
// non-200 status is not refused by itself once the body reads as a page.
std::vector<Case> cases() {
    // Most failures happen on page 1, so this is their expected message.
    const std::string json1 = std::string("JSON 1: ") + kUndecodable;
    return {
        {"total_pages 0 asks for page 1 only",
         {{1, page_json(1, 0, {row("a"), row("b")})}},
         "[" + track("a") + "," + track("b") + "]",
         "",
         {1}},
        {"total_pages 1", {{1, page_json(1, 1, {row("a")})}}, "[" + track("a") + "]", "", {1}},
        {"total_pages 3 keeps the order of pages and rows",
         {{1, page_json(1, 3, {row("a"), row("b")})},
          {2, page_json(2, 3, {row("c")})},
          {3, page_json(3, 3, {row("d"), row("e")})}},
         "[" + track("a") + "," + track("b") + "," + track("c") + "," + track("d") + "," +
             track("e") + "]",
         "",
         {1, 2, 3}},
        {"a page whose total_pages is below its number ends the loop",
         {{1, page_json(1, 5, {row("a")})}, {2, page_json(2, 1, {row("b")})}},
         "[" + track("a") + "," + track("b") + "]",
         "",
         {1, 2}},
        {"empty rows everywhere",
         {{1, page_json(1, 2, {})}, {2, page_json(2, 2, {})}},
         "[]",
         "",
         {1, 2}},
        {"page, per_page and total that do not match are ignored",
         {{1, R"({"page":7,"per_page":50,"total":4000000000,"total_pages":1,"rows":[)" + row("a") +
                  "]}"}},
         "[" + track("a") + "]",
         "",
         {1}},
        {"negative per_page",
         {{1, R"({"page":1,"per_page":-1,"total":1,"total_pages":1,"rows":[]})"}},
         "",
         json1,
         {1}},
        {"fractional total",
         {{1, R"({"page":1,"per_page":100,"total":1.5,"total_pages":1,"rows":[]})"}},
         "",
         json1,
         {1}},
        {"integral number written with a fraction",
         {{1, R"({"page":1.0,"per_page":100,"total":1,"total_pages":1,"rows":[]})"}},
         "",
         json1,
         {1}},
        {"total_pages beyond 32 bits",
         {{1, R"({"page":1,"per_page":100,"total":1,"total_pages":4294967296,"rows":[]})"}},
         "",
         json1,
         {1}},
        {"track_id as a number on page 1",
         {{1,
           page_json(
               1, 1,
               {R"({"track_id":5,"download_url":"/x","media":{"artist":"a","title":"t","art":""}})"})}},
         "",
         json1,
         {1}},
        {"a bad row on page 2 discards page 1",
         {{1, page_json(1, 2, {row("a")})},
          {2, page_json(2, 2, {R"({"track_id":"b","download_url":"/x"})"})}},
         "",
         std::string("JSON 2: ") + kUndecodable,
         {1, 2}},
        {"custom_fields null, array, string, number and missing",
         {{1,
           page_json(1, 1,
                     {row("n", R"(,"custom_fields":null)"), row("a", R"(,"custom_fields":["x"])"),
                      row("s", R"(,"custom_fields":"label")"), row("i", R"(,"custom_fields":12)"),
                      row("m")})}},
         "[" + track("n") + "," + track("a") + "," + track("s") + "," + track("i") + "," +
             track("m") + "]",
         "",
         {1}},
        {"custom_fields keeps strings only; the last repeated key counts",
         {{1,
           page_json(
               1, 1,
               {row("o", R"(,"custom_fields":{"label":"Lbl","year":2001,"source":null})"),
                row("p",
                    R"(,"custom_fields":{"year":"1998","source":"x","source":"Vinyl","other":[1]})")})}},
         "[" + track("o", R"("album":"","genre":"","label":"Lbl","year":null,"source":null)") +
             "," +
             track("p", R"("album":"","genre":"","label":null,"year":"1998","source":"Vinyl")") +
             "]",
         "",
         {1}},
        {"album and genre given",
         {{1, page_json(1, 1, {row("g", R"(,"album":"Alb","genre":"Jazz")")})}},
         "[" +
             track("g", R"("album":"Alb","genre":"Jazz","label":null,"year":null,"source":null)") +
             "]",
         "",
         {1}},
        {"album null", {{1, page_json(1, 1, {row("g", R"(,"album":null)")})}}, "", json1, {1}},
        {"genre as a number", {{1, page_json(1, 1, {row("g", R"(,"genre":3)")})}}, "", json1, {1}},
        {"unknown keys anywhere are ignored",
         {{1,
           R"({"extra":{"deep":[1,{"x":null}]},"page":1,"per_page":100,"total":1,"total_pages":1,"rows":[)"
           R"({"links":{"self":"/x"},"track_id":"u","download_url":"/files/u.flac","media":{"id":9,"artist":"A u","title":"T u","art":"art u","mood":["calm"]}}]})"}},
         "[" + track("u") + "]",
         "",
         {1}},
        {"a page of 100,000 unknown keys is read",
         {{1, "{" + unknown_members(100000) + page_json(1, 1, {row("w")}).substr(1)}},
         "[" + track("w") + "]",
         "",
         {1}},
        {"a page padded to the limit under an unknown key is read",
         {{1, padded_page(page_json(1, 1, {row("w")}), kMaxPageBytes)}},
         "[" + track("w") + "]",
         "",
         {1}},
        {"an unknown key repeated after 100,000 others fails",
         {{1,
           "{" + unknown_members(100000) + R"("x0":1,)" + page_json(1, 1, {row("w")}).substr(1)}},
         "",
         json1,
         {1}},
        {"duplicate key in the page",
         {{1, R"({"page":1,"page":1,"per_page":100,"total":1,"total_pages":1,"rows":[]})"}},
         "",
         json1,
         {1}},
        {"duplicate unknown key in the page",
         {{1, R"({"x":1,"x":2,"page":1,"per_page":100,"total":1,"total_pages":1,"rows":[]})"}},
         "",
         json1,
         {1}},
        {"duplicate key in a row",
         {{1,
           page_json(
               1, 1,
               {R"({"track_id":"a","track_id":"b","download_url":"/x","media":{"artist":"a","title":"t","art":""}})"})}},
         "",
         json1,
         {1}},
        {"duplicate key in media",
         {{1, page_json(1, 1, {row("d", R"(,"artist":"again")")})}},
         "",
         json1,
         {1}},
        {"array forms",
         {{1, R"([1,100,1,1,[["r","/files/r.flac",["A r","T r","art r"]]]])"}},
         "[" + track("r") + "]",
         "",
         {1}},
        {"anything after the value", {{1, page_json(1, 1, {}) + " x"}}, "", json1, {1}},
        {"HTTP 500 with an HTML body",
         {{1, "<html><body><h1>500 Internal Server Error</h1></body></html>", 500, "text/html"}},
         "",
         json1,
         {1}},
        {"an error status with a valid page is used",
         {{1, page_json(1, 1, {row("e")}), 404}},
         "[" + track("e") + "]",
         "",
         {1}},
    };
}

// Collects page numbers from the station's request lines, starting at index `from`. sscanf's
// literal text must match exactly, and a result of at least 1 marks a catalogue request.
// `all_with_header` ends false if any such line lacks per_page=100 or velutone=1. With no request
// lines it stays true, so the page list must be checked as well.
std::vector<unsigned> requested_pages(const std::vector<std::string>& lines, std::size_t from,
                                      bool& all_with_header) {
    std::vector<unsigned> pages;
    all_with_header = true;
    for (std::size_t i = from; i < lines.size(); ++i) {
        // Zeroed because sscanf leaves unassigned variables untouched, so a line whose later
        // fields do not parse counts as lacking them.
        unsigned page = 0, per_page = 0, velutone = 0;
        if (std::sscanf(lines[i].c_str(), "[station] catalogue page=%u per_page=%u velutone=%u",
                        &page, &per_page, &velutone) >= 1) {
            pages.push_back(page);
            all_with_header = all_with_header && per_page == 100 && velutone == 1;
        }
    }
    return pages;
}

// For each case, the station is loaded with that case's pages and the library is fetched once. The
// test then checks the records or message, the standard-output line and the pages requested.
TEST(CatalogueFetch, PagesRecordsAndMessages) {
    auto& s = station();
    const CatalogueSource source{s.origin(), s.ca_bundle()};
    runtime::Runtime rt(2, 1);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's pages, so a page this case does not serve cannot be answered
        // from an old file.
        s.control("catalogue-clear");
        for (const auto& p : c.pages) {
            const auto file = s.dir() / fmt::format("page{}.json", p.page);
            // The temporary stream is flushed and closed at the end of this statement, so the file
            // is whole before the control line below tells the station to serve it.
            std::ofstream(file, std::ios::binary) << p.body;
            s.control(
                fmt::format("catalogue-page {} {} {} {}", p.page, p.status, file.string(), p.type));
        }
        // Log lines before this index belong to earlier cases; requested_pages reads only from
        // here on.
        const std::size_t from = s.lines().size();
        // Captures standard output only while the fetch runs, which is where the "[OnDemand]
        // Loaded" line is printed.
        test::CapturedFd out(1);
        const auto result = rt.block_on(fetch_library(rt, source));
        const std::string printed = out.text();
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            // "{origin}" is replaced here because the records hold absolute download URLs built
            // from the station's origin.
            EXPECT_EQ(to_json(*result).dump(), replace_all(c.tracks, "{origin}", s.origin()));
            // The page count is the number of pages requested, not total_pages. For example, the
            // case whose page 1 says 5 and page 2 says 1 expects "Loaded 2 tracks from 2 pages".
            EXPECT_EQ(printed, fmt::format("[OnDemand] Loaded {} tracks from {} pages\n",
                                           result->size(), c.requested.size()));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            // A failed fetch prints nothing on standard output.
            EXPECT_EQ(printed, "");
        }
        // The station logs each request before it answers it, and a control line's "done"
        // after that: once it is back, every request line of this case has been collected.
        s.control("catalogue-clear");
        bool with_header = false;
        EXPECT_EQ(requested_pages(s.lines(), from, with_header), c.requested);
        // Every request carried per_page=100 and velutone=1.
        EXPECT_TRUE(with_header);
    }
}

// Failures that happen before any page is read. Each message starts with "HTTP 1: " and carries a
// description after its prefix.
TEST(CatalogueFetch, RequestFailures) {
    auto& s = station();
    struct Failure {
        const char* name;
        CatalogueSource source;
        const char* prefix;
    };
    const Failure failures[] = {
        // Port 9 (discard) has no listener on the loopback interface.
        {"connection refused", {"https://127.0.0.1:9", s.ca_bundle()}, "HTTP 1: "},
        {"untrusted certificate", {s.origin(), ""}, "HTTP 1: "},
        {"URL that cannot be parsed", {"https://[::1", s.ca_bundle()}, "HTTP 1: "},
        // The name is looked up first (on libcurl's resolver thread), then the certificate,
        // made for the address only, is refused.
        {"a host name the certificate does not name",
         {"https://localhost:" + std::to_string(s.port()), s.ca_bundle()},
         "HTTP 1: SSL: no alternative certificate subject name matches target host name"},
    };
    runtime::Runtime rt(2, 1);
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Each failure runs with its own source on the same runtime.
        const auto result = rt.block_on(fetch_library(rt, f.source));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(f.prefix)) << result.error();
        // The host-name case puts the whole libcurl text in its prefix, so this check also asks
        // for more text after it.
        EXPECT_GT(result.error().size(), std::string(f.prefix).size()) << result.error();
    }
}

// The command as the page calls it, fetching from `source`.
class CatalogueCommand : public ::testing::Test {
  protected:
    // The station outlives each test, so its page table and redirect rules are cleared before
    // every test.
    void SetUp() override {
        station().control("catalogue-clear");
        station().control("redirect-clear");
    }
    // Serves `body` as page `page` of the station.
    void serve(unsigned page, const std::string& body) {
        // Overwrites any earlier file for the same page number. The control line gives status 200
        // and no Content-Type, unlike the four-field form in PagesRecordsAndMessages.
        const auto file = station().dir() / fmt::format("page{}.json", page);
        std::ofstream(file, std::ios::binary) << body;
        station().control(fmt::format("catalogue-page {} 200 {}", page, file.string()));
    }
    // Runs the command through the router. Its body reads `source` at call time, so a test picks
    // the next call's server by assigning `source`.
    CommandResult fetch() { return router.call("fetch_ondemand_library"); }
    // The station's log lines since line `from` that start with `prefix`.
    static std::size_t lines_since(std::size_t from, std::string_view prefix) {
        const auto lines = station().lines();
        std::size_t n = 0;
        for (std::size_t i = from; i < lines.size(); ++i) {
            n += lines[i].starts_with(prefix) ? 1 : 0;
        }
        return n;
    }
    // The station writes one such line per connection it accepts.
    static std::size_t connections_since(std::size_t from) {
        return lines_since(from, "[station] connection ");
    }

    // Declared before `router`, so it is initialised first. The lambda captures `this` and reads
    // `source` only when the command runs.
    CatalogueSource source{station().origin(), station().ca_bundle()};
    // Only the fetch_ondemand_library body is set here, bound to this fixture's `source`.
    test::RouterHarness router{[this](CommandBodies& b) {
        b.fetch_ondemand_library = [this](CommandContext& ctx) {
            return fetch_ondemand_library(ctx, source);
        };
    }};
};

// Three pages are served and fetched by two calls in turn. For each call, the station must log
// pages 1, 2 and 3 and exactly one connection.
TEST_F(CatalogueCommand, OneConnectionServesEveryPageOfACall) {
    serve(1, page_json(1, 3, {row("a")}));
    serve(2, page_json(2, 3, {row("b")}));
    serve(3, page_json(3, 3, {row("c")}));
    // `from` is taken anew for each call, so each call is counted on its own: one connection for
    // the first call's three pages, and again one for the second call's.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        const std::size_t from = station().lines().size();
        const CommandResult answer = fetch();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->size(), 3u);
        station().control("redirect-clear");  // every request line is in once this is back
        bool with_header = false;
        EXPECT_EQ(requested_pages(station().lines(), from, with_header),
                  (std::vector<unsigned>{1, 2, 3}));
        EXPECT_EQ(connections_since(from), 1u) << "one TLS handshake for the call's three pages";
    }
}

// Each refusal fails the call with its message; the next call answers the catalogue again. Too
// large a page is refused by its size, or, where what it holds is kept (`custom_fields` is read
// whole), by its number of values.
TEST_F(CatalogueCommand, RefusesRedirectsAwayFromHttpsAndOversizedPages) {
    // A refused redirect names its target in quotes after "Refused redirect to".
    const std::string file_redirect =
        "HTTP 1: Refused redirect to \"file:///etc/hostname\": only https addresses are allowed";
    // The same message is expected whether the size is known up front or only as the bytes arrive.
    const std::string too_large =
        fmt::format("JSON 1: the body is larger than {} bytes", kMaxPageBytes);
    // The same oversized page without a Content-Length, so that it is cut as it arrives.
    test::TempDir dir;
    const auto certs = test::make_test_certificates(dir.path());
    // A second HTTPS server with its own certificates that sends a chunked body. On the
    // catalogue's page-1 path it answers kMaxPageBytes + 1 blanks.
    test::LoopbackHttpServer chunked(certs.server_cert, certs.server_key);
    chunked.set("/api/station/orvenna/ondemand?per_page=100&page=1",
                {.body = std::string(kMaxPageBytes + 1, ' '), .chunked = true});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // Each case only arranges its refusal; the loop below runs the call and then the recovery.
    const Case cases[] = {
        {"a redirect to a file",
         [&] { station().control("redirect /api/station/orvenna/ondemand file:///etc/hostname"); },
         file_redirect},
        {"a redirect to ftp",
         [&] {
             // The ftp target is this station's own address and port, so the refusal rests on the
             // scheme alone.
             station().control("redirect /api/station/orvenna/ondemand ftp://127.0.0.1:" +
                               std::to_string(station().port()) + "/x");
         },
         "HTTP 1: Refused redirect to \"ftp://127.0.0.1:" + std::to_string(station().port()) +
             "/x\": only https addresses are allowed"},
        {"a page one byte over the limit", [&] { serve(1, std::string(kMaxPageBytes + 1, ' ')); },
         too_large},
        {"the same without a Content-Length",
         [&] {
             // Points the fetch at the chunked server and trusts that server's own CA certificate.
             source = {chunked.url(""), certs.ca_cert.string()};
         },
         too_large},
        {"a page padded to 30 MB under an unknown key",
         [&] { serve(1, padded_page(page_json(1, 1, {row("a")}), 30'000'000)); }, too_large},
        {"a page of more values than the JSON reader takes",
         [&] {
             // The custom_fields array alone holds json::kMaxValues zeros, so the page's other
             // values push the count above that limit. The expected error is the reader's generic
             // message, not the size message.
             serve(1,
                   page_json(1, 1, {row("v", R"(,"custom_fields":)" + zeros(json::kMaxValues))}));
         },
         std::string("JSON 1: ") + kUndecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, since the chunked case replaces `source`.
        source = {station().origin(), station().ca_bundle()};
        c.arrange();
        const CommandResult answer = fetch();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);

        // After each refusal, a normal call to the station must answer with one track, so a
        // refusal leaves nothing behind that breaks the next call.
        source = {station().origin(), station().ca_bundle()};
        station().control("redirect-clear");
        serve(1, page_json(1, 1, {row("a")}));
        const CommandResult next = fetch();
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(next->size(), 1u);
    }
}

// A station that sends a catalogue page's headers and then nothing (a half-open connection, a
// stalled proxy) holds no thread: with more such calls waiting than the runtime has threads, an
// analysis, a start of the tuning tone and a later catalogue call answer. The waiting calls
// answer once the station sends the body, or fail as a broken body when it closes.
TEST_F(CatalogueCommand, WaitingCallsHoldNoThread) {
    // How many calls are left waiting at once.
    constexpr std::size_t kWaiting = 8;
    serve(1, page_json(1, 1, {row("a")}));
    test::TempDir dir;
    const std::string wav = (dir / "a440.wav").string();
    // A 2 s 440 Hz sine made with sox, for the analysis call to match to the ISO 440 Hz tuning.
    ASSERT_EQ(test::run_command("sox -n -r 44100 -c 1 " + wav + " synth 2 sine 440").exit_code, 0);
    struct LetGo {
        ~LetGo() { station().control("catalogue-release close"); }
    } let_go;  // a failing check still ends the waits before the router goes

    // "body" and "close" each name the release sent at the end of the round and choose which
    // outcome the waiting calls must have.
    for (const std::string how : {"body", "close"}) {
        SCOPED_TRACE(how);
        const std::size_t from = station().lines().size();
        // Asks the station to hold the next kWaiting page requests after their headers.
        station().control(fmt::format("catalogue-hold {}", kWaiting));
        std::vector<std::future<CommandResult>> waiting;
        for (std::size_t i = 0; i < kWaiting; ++i) {
            // router.start returns a future, so all the calls are started without waiting for any
            // answer.
            waiting.push_back(router.start("fetch_ondemand_library"));
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Polls for up to 10 s until the station has logged one held line per waiting call; the
        // check below fails the round if fewer arrived.
        while (lines_since(from, "[station] catalogue held page=1") < kWaiting &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(lines_since(from, "[station] catalogue held page=1"), kWaiting);

        // While every waiting call is held at the station, these four commands must still answer,
        // and the later fetch must return its one track.
        const CommandResult analysed = router.call("analyze_local_track", {{"path", wav}});
        ASSERT_TRUE(analysed.has_value()) << analysed.error();
        EXPECT_EQ((*analysed)["nearest_tuning"], "ISO Standard (440 Hz)");
        EXPECT_EQ(router.call("start_stimmton", {{"hz", 440}}), CommandResult(nullptr));
        EXPECT_EQ(router.call("stop_stimmton"), CommandResult(nullptr));
        const CommandResult later = router.call("fetch_ondemand_library");
        ASSERT_TRUE(later.has_value()) << later.error();
        EXPECT_EQ(later->size(), 1u);
        for (auto& call : waiting) {
            // wait_for(0s) only looks without waiting: none of the held calls may have an answer
            // yet.
            EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "answered before its body";
        }

        // Sends the held bodies or closes the held connections, depending on the round.
        station().control("catalogue-release " + how);
        for (auto& call : waiting) {
            // Waits up to 30 s for each call.
            ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
            const CommandResult answer = call.get();
            if (how == "body") {
                ASSERT_TRUE(answer.has_value()) << answer.error();
                // A released body gives the same records the later call got.
                EXPECT_EQ(answer->dump(), later->dump());
            } else {
                ASSERT_FALSE(answer.has_value());
                // A closed connection fails the call as a page-1 body error, with a description
                // after the prefix.
                EXPECT_TRUE(answer.error().starts_with("JSON 1: ")) << answer.error();
                EXPECT_GT(answer.error().size(), std::string("JSON 1: ").size());
            }
        }
    }
}

// The runtime's shutdown does not wait for the station: a call that waits, for the response or
// for its body, is answered with the shutdown's description.
TEST_F(CatalogueCommand, ShutdownEndsWaitingCalls) {
    serve(1, page_json(1, 1, {row("a")}));
    // Accepts connections but never answers them, so a call sent to it waits before any response
    // arrives.
    test::LoopbackListener silent;  // its connections are never answered
    struct Case {
        const char* name;
        CatalogueSource source;
        bool held;
        std::string error;
    };
    const Case cases[] = {
        {"before the response",
         {"https://127.0.0.1:" + std::to_string(silent.port()), station().ca_bundle()},
         false,
         "HTTP 1: the runtime is shutting down"},
        {"waiting for the body", source, true, "JSON 1: the runtime is shutting down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = station().lines().size();
        // The unheld case sets the hold to 0, because its request goes to `silent` and not to the
        // station.
        station().control(c.held ? "catalogue-hold 1" : "catalogue-hold 0");
        std::future<CommandResult> waiting;
        {
            // This router's scope ends below, and shutdown is expected to answer the call while it
            // still waits. The lambdas hold `c` by reference, which stays valid for this
            // iteration.
            test::RouterHarness own([&c](CommandBodies& b) {
                b.fetch_ondemand_library = [&c](CommandContext& ctx) {
                    return fetch_ondemand_library(ctx, c.source);
                };
            });
            waiting = own.start("fetch_ondemand_library");
            if (c.held) {
                // Waits up to 10 s for the station to log the held request from `from` on; a
                // result of 0 or more means the line was found.
                EXPECT_GE(station().wait_for("[station] catalogue held page=1", 10s, from), 0);
            } else {
                // `silent` logs nothing to wait for, so a fixed pause gives the call time to
                // connect and start waiting.
                std::this_thread::sleep_for(300ms);
            }
        }
        // The future must be ready as soon as the router's scope has ended, so shutdown answered
        // the call without waiting for the station.
        ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
        const CommandResult answer = waiting.get();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
        // Ends the held connection, if any, before the next case.
        station().control("catalogue-release close");
    }
}

// A redirect to another page of the station over https is followed.
TEST_F(CatalogueCommand, FollowsAnHttpsRedirect) {
    serve(1, page_json(1, 1, {row("a")}));
    // The redirect target differs from the requested path only by the added "&moved=1", so the
    // redirected request reaches page 1 again over https.
    station().control("redirect /api/station/orvenna/ondemand?per_page=100&page=1 " +
                      catalogue_url(station().origin(), 1) + "&moved=1");
    const std::size_t from = station().lines().size();
    const CommandResult answer = fetch();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->size(), 1u);
    // A 0 ms wait only looks: the station must already have logged the redirect.
    EXPECT_GE(station().wait_for("[station] redirect /api/station/orvenna/ondemand?", 0ms, from),
              0);
}

}  // namespace
}  // namespace velutone::ondemand
