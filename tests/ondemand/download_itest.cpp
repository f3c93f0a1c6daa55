// The download thread against the loopback station: what arrives, how each way out ends, what is
// printed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "ondemand/download.hpp"
#include "support/process.hpp"
#include "support/station.hpp"
#include "support/tcp_listener.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;

test::StationProcess& station() {
    // One station process for the whole test program; each test registers its tracks under its own
    // names.
    static test::StationProcess s;
    return s;
}

std::string track_bytes() {
    // 300 KiB, that is 307200 bytes, of a pattern that varies, so a byte in the wrong place shows
    // up in the prefix check.
    std::string bytes(300 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7919 % 253);
    }
    return bytes;
}

std::string contents(const DownloadBytes& bytes) {
    std::string out(bytes.size(), '\0');
    std::atomic<bool> stopped{false};
    // The whole buffer is read in one call. It runs after run_download has returned and the buffer
    // is complete, so it does not wait; an error gives an empty string.
    auto n = bytes.read_at(0, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, stopped);
    out.resize(n.value_or(0));
    return out;
}

TEST(Download, EachWayOut) {
    auto& s = station();
    const std::string file = track_bytes();
    const auto path = s.dir() / "track.bin";
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before the station registers it.
    std::ofstream(path, std::ios::binary) << file;
    s.control("track t " + path.string());

    struct Case {
        const char* name;
        std::string mode;  // the station's download line for track t
        std::string url;   // empty: the track on the station
        std::string ca;    // "-": the station's CA
        std::size_t expect_bytes;
        bool whole;                 // the body arrived to its end
        const char* stderr_prefix;  // "" when nothing may be printed
        std::chrono::milliseconds stop_after{0};
        bool at_most = false;  // a reset may take bytes in flight with it
        std::uint64_t max_bytes = kMaxDownloadBytes;
    };
    const Case cases[] = {
        {"whole body", "download t", "", "-", file.size(), true, ""},
        {"slow body", "download t rate=2000000", "", "-", file.size(), true, ""},
        {"error status: the HTML page is the download", "download t status=404", "", "-",
         std::string::npos, true, ""},
        {"body breaks off at 100 KiB", "download t limit=102400 after=end", "", "-", 102400, false,
         "[OnDemand] Download: "},
        {"connection reset at 100 KiB", "download t limit=102400 after=reset", "", "-", 102400,
         false, "[OnDemand] Download: ", 0ms, true},
        {"stall after 100 KiB ends without a word", "download t limit=102400 after=stall", "", "-",
         102400, false, ""},
        {"no listener", "download t", "https://127.0.0.1:9/ondemand/t", "-", 0, false,
         "[OnDemand] Request: "},
        {"untrusted certificate", "download t", "", "", 0, false, "[OnDemand] Request: "},
        {"URL that cannot be parsed", "download t", "https://[::1/x", "-", 0, false,
         "[OnDemand] Request: "},
        {"stop during a trickle", "download t rate=20000", "", "-", std::string::npos, false, "",
         300ms},
        // Bounds that fall inside a chunk and between two copies of the file.
        {"a body without end stops at the bound", "download t endless", "", "-", 1000003, false,
         "[OnDemand] Download: stopped at the bound of 1000003 bytes\n", 0ms, false, 1000003},
        {"a whole body at the bound is whole", "download t", "", "-", file.size(), true, "", 0ms,
         false, file.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets how the station serves track t in this case; from marks the station's log, so the
        // waits below only see this case's lines.
        s.control(c.mode);
        const std::size_t from = s.lines().size();
        DownloadBytes bytes;
        std::atomic<bool> stopped{false};
        DownloadOptions options;
        // "-" picks the station's CA. An empty ca leaves no bundle, and the "untrusted
        // certificate" case expects the request to fail with that.
        options.ca_bundle = c.ca == "-" ? s.ca_bundle() : c.ca;
        // The chunk timeout of 700 ms is what ends the stall case; that case later checks that at
        // least 600 ms passed.
        options.chunk_timeout = 700ms;
        options.max_bytes = c.max_bytes;
        const std::string url = c.url.empty() ? s.origin() + "/ondemand/t" : c.url;
        std::thread stopper;
        if (c.stop_after.count() > 0) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(c.stop_after);
                stopped = true;
            });
        }
        // Captures standard error while run_download runs, which blocks until the transfer has
        // ended one way or another.
        test::CapturedFd err(2);
        const auto start = std::chrono::steady_clock::now();
        run_download(url, bytes, stopped, options);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string printed = err.text();
        if (stopper.joinable()) {
            stopper.join();
        }

        // Every way out leaves the bytes complete. cut_short is set unless the whole body arrived,
        // and a 404 page also counts as a whole body.
        EXPECT_TRUE(bytes.complete());
        EXPECT_EQ(bytes.cut_short(), !c.whole);
        const std::string got = contents(bytes);
        if (c.expect_bytes != std::string::npos) {
            if (c.at_most) {
                EXPECT_LE(got.size(), c.expect_bytes);
            } else {
                EXPECT_EQ(got.size(), c.expect_bytes);
            }
            // The endless mode sends the file again and again. 1000003 bytes lie inside the fourth
            // copy (3 × 307200 = 921600), so the check compares against four copies.
            EXPECT_TRUE((file + file + file + file).starts_with(got));
        }
        if (*c.stderr_prefix == '\0') {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_TRUE(printed.starts_with(c.stderr_prefix)) << printed;
            // Exactly one line: the first newline is the last character.
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;  // one line
        }
        // With no CA the TLS handshake fails, and a URL off the station never reaches it, so only
        // the other cases expect the station to log an open.
        if (c.url.empty() && !c.ca.empty()) {
            EXPECT_GE(s.wait_for("[station] download t open velutone=1", 1s, from), 0);
        }
        if (std::string(c.name).starts_with("error status")) {
            EXPECT_NE(got.find("<html>"), std::string::npos) << got;
        }
        if (c.mode.ends_with("endless")) {
            // The transfer ended there: the station saw the client go.
            EXPECT_GE(s.wait_for("[station] download t closed", 2s, from), 0);
        }
        if (std::string(c.name).starts_with("stall")) {
            EXPECT_GE(took, 600ms);  // the chunk timeout, not the end of the connection
        }
        if (c.stop_after.count() > 0) {
            // At 20000 bytes per second the 300 KiB file would need over 15 s, so an end soon
            // after the stop, and short of the file, shows that the stop was heeded.
            EXPECT_LT(took, c.stop_after + 1500ms);
            EXPECT_LT(got.size(), file.size());
        }
    }
}

TEST(Download, ThreadHoldsItsBuffersAndEndsOnItsOwn) {
    auto& s = station();
    const auto path = s.dir() / "small.bin";
    std::ofstream(path, std::ios::binary) << std::string(5000, 'z');
    s.control("track small " + path.string());
    s.control("download small");
    auto bytes = std::make_shared<DownloadBytes>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    DownloadOptions options;
    options.origin = s.origin();
    options.ca_bundle = s.ca_bundle();
    // start_download gets shared pointers to the buffer and the stop flag.
    auto thread = start_download(s.origin() + "/ondemand/small", bytes, stopped, options);
    ASSERT_TRUE(thread);
    std::weak_ptr<DownloadBytes> watch = bytes;
    // The test drops its own references, so the download thread holds the only ones left.
    bytes.reset();
    stopped.reset();
    thread->join();
    // The thread was the last holder: the buffer is gone with it.
    EXPECT_TRUE(watch.expired());
}

// A URL formed from a row that does not start with "/" names another host to libcurl (what stands
// before "@" is user info): the start refuses it, and nothing connects there or to the station.
TEST(Download, AUrlOffTheStationIsRefusedBeforeAnyConnection) {
    auto& s = station();
    test::LoopbackListener other("127.0.0.2");
    // The first row turns the whole origin into user info. The second makes the origin's host and
    // port read as a user and password. The third puts a backslash before the "@".
    const std::string rows[] = {
        fmt::format("@127.0.0.2:{}/ondemand/t", other.port()),
        fmt::format(":{}@127.0.0.2:{}/ondemand/t", s.port(), other.port()),
        fmt::format("\\@127.0.0.2:{}/ondemand/t", other.port()),
    };
    const std::size_t from = s.lines().size();
    for (const auto& row : rows) {
        const std::string url = s.origin() + row;
        SCOPED_TRACE(url);
        auto bytes = std::make_shared<DownloadBytes>();
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        DownloadOptions options;
        options.origin = s.origin();
        options.ca_bundle = s.ca_bundle();
        test::CapturedFd err(2);
        auto thread = start_download(url, bytes, stopped, options);
        const std::string refusal =
            fmt::format("Refused download URL {:?}: not a path on the station {}", url, s.origin());
        // A download that did start is joined so it does not outlive the test, then counted as a
        // failure.
        if (thread) {
            thread->join();
            ADD_FAILURE() << "the download started";
            continue;
        }
        EXPECT_EQ(thread.error(), refusal);
        // The refusal is also printed, as exactly one line on standard error.
        EXPECT_EQ(err.text(), "[OnDemand] Request: " + refusal + "\n");
    }
    EXPECT_FALSE(other.connected(500ms));
    // With a 0 ms wait only lines already logged are searched; a negative answer means the station
    // saw no open at all.
    EXPECT_LT(s.wait_for(" open ", 0ms, from), 0) << "the station was asked";
}

}  // namespace
}  // namespace velutone::ondemand
