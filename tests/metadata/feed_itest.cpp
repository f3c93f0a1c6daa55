// The now-playing feed against the loopback station over real TLS and WebSocket connections.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "metadata.hpp"
#include "runtime/runtime.hpp"
#include "support/case_name.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/station.hpp"
#include "support/station_audio.hpp"

namespace velutone::metadata {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Events = test::RecordedEvents;
using test::occurrences;

FeedOptions options_for(const test::StationProcess& station, std::chrono::milliseconds pause) {
    return FeedOptions{net::wss_address("127.0.0.1:" + std::to_string(station.port()),
                                        std::string(kFeedPath), station.ca_bundle()),
                       pause};
}

// The station's log lines joined.
std::string log_of(const test::StationProcess& station) {
    std::string text;
    for (const auto& line : station.lines())
        text += line + "\n";
    return text;
}

bool wait_finished(const FeedTask& task, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!task.finished() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return task.finished();
}

class Feed : public testing::Test {
  protected:
    // Every task a test starts is aborted at its end, also when the test failed half-way:
    // the runtime can only be joined once they have ended.
    void TearDown() override {
        for (const FeedTask& t : tasks)
            t.abort();
        for (const FeedTask& t : tasks)
            wait_finished(t, 2s);
    }
    FeedTask spawn(FeedOptions options) {
        tasks.push_back(spawn_metadata_task(rt.executor(), events.sink(), std::move(options)));
        return tasks.back();
    }

    test::StationProcess station{test::live_station_options()};
    Events events;
    runtime::Runtime rt{2, 1};  // after what its tasks touch: it is joined first
    std::vector<FeedTask> tasks;
};

TEST_F(Feed, AnnouncesTheCurrentSongThenEachChangeOnce) {
    test::CapturedFd out(1);
    FeedTask task = spawn(options_for(station, 5s));
    ASSERT_TRUE(events.wait_for_count(1));
    EXPECT_EQ(events.payloads()[0], R"({"artist":"Aurelia Stein","title":"Morgenlicht"})");
    EXPECT_EQ(get_current(), (NowPlaying{"Aurelia Stein", "Morgenlicht"}));
    ASSERT_TRUE(station.wait_for("subscribe", 2s) >= 0);
    EXPECT_EQ(occurrences(log_of(station),
                          R"(subscribe {"subs":{"station:orvenna_velutone":{"recover":true}}})"),
              1);

    station.control("song Aurelia Stein|Morgenlicht");  // the same song again: nothing
    station.control("ws-send ping");
    station.control("ws-send binary not a message");
    station.control(
        "ws-send text {\"pub\":{\"data\":{\"np\":{\"now_playing\":{\"song\":{\"artist\":1}}}}}}");
    station.control("song Aurelia Stein|Abendrot");
    ASSERT_TRUE(events.wait_for_count(2));
    station.control("song Aurelia Stein|Abendrot");
    station.control("song Ostwind Trio|Abendrot");
    ASSERT_TRUE(events.wait_for_count(3));
    std::this_thread::sleep_for(200ms);  // room for a wrong extra announcement

    task.abort();
    ASSERT_TRUE(wait_finished(task, 1s));
    EXPECT_EQ(events.names(), (std::vector<std::string>(3, "now-playing")));
    EXPECT_EQ(events.payloads()[2], R"({"artist":"Ostwind Trio","title":"Abendrot"})");
    EXPECT_EQ(out.text(),
              "[Metadata] Connected to orvenna_velutone\n"
              "[Metadata] Aurelia Stein — Morgenlicht\n"
              "[Metadata] Aurelia Stein — Abendrot\n"
              "[Metadata] Ostwind Trio — Abendrot\n");
    EXPECT_TRUE(station.wait_for("ws #1 closed", 2s) >= 0);  // dropped with the task
}

// The station's close, and the same close from a server that then closes TCP without a TLS
// close_notify (the next read fails, after the close handshake): both end the connection
// without an error line, and the next one starts 5 s later.
TEST_F(Feed, ACloseMessageReconnectsFiveSecondsLaterAndAnnouncesAgain) {
    int connections = 0;
    for (const char* close : {"ws-send close", "ws-send close-bare"}) {
        SCOPED_TRACE(close);
        connections += 2;  // the one that is closed and the next
        const std::size_t from_event = events.payloads().size();
        std::string lines, errors;
        Clock::duration pause{};
        {
            test::CapturedFd out(1);
            test::CapturedFd err(2);
            FeedTask task = spawn(options_for(station, kReconnectPause));
            const bool announced = events.wait_for_count(from_event + 1);
            station.control(close);
            const auto closed = Clock::now();
            const auto next = fmt::format("ws #{} open", connections);
            const bool again = announced && station.wait_for(next, 10s) >= 0;
            pause = Clock::now() - closed;
            const bool announced_again = again && events.wait_for_count(from_event + 2);
            task.abort();
            wait_finished(task, 1s);
            lines = out.text();
            errors = err.text();
            ASSERT_TRUE(announced_again) << lines << errors << log_of(station);
        }
        EXPECT_GE(pause, 4900ms);
        EXPECT_LT(pause, 7s);
        EXPECT_EQ(events.payloads()[from_event], events.payloads()[from_event + 1]);
        EXPECT_EQ(occurrences(lines, "[Metadata] Connected to orvenna_velutone\n"), 2) << lines;
        EXPECT_EQ(occurrences(lines, "[Metadata] WebSocket closed, reconnecting...\n"), 1) << lines;
        EXPECT_EQ(occurrences(lines, "[Metadata] Aurelia Stein — Morgenlicht\n"), 2) << lines;
        EXPECT_EQ(errors, "");
    }
}

TEST_F(Feed, AResetConnectionIsAReadErrorThenAReconnect) {
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    FeedTask task = spawn(options_for(station, 300ms));
    ASSERT_TRUE(events.wait_for_count(1));
    station.control("ws-send drop");
    ASSERT_TRUE(events.wait_for_count(2));
    task.abort();
    ASSERT_TRUE(wait_finished(task, 1s));
    const std::string errors = err.text();
    EXPECT_EQ(occurrences(errors, "[Metadata] WebSocket error: "), 1) << errors;
    EXPECT_EQ(occurrences(errors, "\n"), 1) << errors;
    EXPECT_EQ(occurrences(out.text(), "[Metadata] WebSocket closed, reconnecting...\n"), 1);
}

// Publications padded with zeros under an unknown key: one at the cap is read; a longer one, up
// to the 4 MiB that a hostile station may send, ends the connection as a read error, and the
// next connection announces the song on air again.
TEST_F(Feed, AMessageOverTheSizeCapEndsTheConnectionAsAReadError) {
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    FeedTask task = spawn(options_for(station, 300ms));
    bool ok = events.wait_for_count(1);
    station.control("ws-send padded " + std::to_string(kMaxFrameBytes) + " Lena Halvorsen|Tide");
    ok = ok && events.wait_for_count(2);
    std::size_t connection = 1;
    for (std::size_t size : {kMaxFrameBytes + 1, std::size_t{4} << 20}) {
        station.control("ws-send padded " + std::to_string(size) + " Ostwind Trio|Nachtfahrt");
        ++connection;
        ok = ok && events.wait_for_count(connection + 1);
    }
    task.abort();
    ok = wait_finished(task, 1s) && ok;
    const std::string lines = out.text();
    const std::string errors = err.text();
    EXPECT_TRUE(ok) << lines << errors << log_of(station);
    const std::string on_air = R"({"artist":"Aurelia Stein","title":"Morgenlicht"})";
    EXPECT_EQ(events.payloads(),
              (std::vector<std::string>{on_air, R"({"artist":"Lena Halvorsen","title":"Tide"})",
                                        on_air, on_air}));
    const std::string too_large =
        fmt::format("[Metadata] WebSocket error: message larger than {} bytes\n", kMaxFrameBytes);
    EXPECT_EQ(occurrences(errors, too_large), 2) << errors;
    EXPECT_EQ(occurrences(errors, "\n"), 2) << errors;
    EXPECT_EQ(occurrences(lines, "[Metadata] WebSocket closed, reconnecting...\n"), 2) << lines;
}

TEST_F(Feed, AnAnswerWithoutASongWaitsForPublications) {
    station.control("ws song=0");
    test::CapturedFd out(1);
    FeedTask task = spawn(options_for(station, 5s));
    ASSERT_TRUE(station.wait_for("subscribe", 5s) >= 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events.payloads().empty());
    station.control("song Lena Halvorsen|Tide");
    ASSERT_TRUE(events.wait_for_count(1));
    task.abort();
    ASSERT_TRUE(wait_finished(task, 1s));
    EXPECT_EQ(out.text(),
              "[Metadata] Connected to orvenna_velutone\n[Metadata] Lena Halvorsen — Tide\n");
}

// Each failed attempt prints one line and waits for the pause before the next.
struct Unreachable {
    const char* name;
    const char* expected;  // start of the line
};

class FeedCannotConnect : public Feed, public testing::WithParamInterface<Unreachable> {};

TEST_P(FeedCannotConnect, OneLinePerAttempt) {
    FeedOptions options = options_for(station, 400ms);
    const std::string which = GetParam().name;
    if (which == "refused") {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        options.address.port = probe.local_endpoint().port();
        probe.close();  // nobody listens there now
    } else if (which == "upgrade_declined") {
        station.control("ws down=1");
    } else if (which == "untrusted_certificate") {
        options.address.ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
    } else if (which == "unknown_host") {
        options.address.host = "station.invalid";
    }
    // A certificate for another name than the one connected to.
    std::optional<test::StationProcess> elsewhere;
    if (which == "certificate_for_another_host") {
        auto other = test::live_station_options();
        other.names = "DNS:elsewhere.test";
        elsewhere.emplace(other);
        options = options_for(*elsewhere, 400ms);
    }
    test::CapturedFd err(2);
    FeedTask task = spawn(options);
    // An attempt every 400 ms plus its own time: at most six in 2 s, and at least two even on a
    // slow (sanitised) build.
    std::this_thread::sleep_for(2000ms);
    task.abort();
    ASSERT_TRUE(wait_finished(task, 1s));
    const std::string lines = err.text();
    const int attempts = occurrences(lines, GetParam().expected);
    EXPECT_GE(attempts, 2) << lines;
    EXPECT_LE(attempts, 6) << lines;
    EXPECT_EQ(occurrences(lines, ", reconnecting in 5s...\n"), attempts) << lines;
    EXPECT_EQ(occurrences(lines, "\n"), attempts) << lines;
    EXPECT_TRUE(events.payloads().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedCannotConnect,
    testing::Values(Unreachable{"refused",
                                "[Metadata] Error: WebSocket connect failed: Connection refused, "
                                "reconnecting in 5s...\n"},
                    Unreachable{"upgrade_declined", "[Metadata] Error: WebSocket connect failed: "},
                    Unreachable{"untrusted_certificate",
                                "[Metadata] Error: WebSocket connect failed: "},
                    Unreachable{"unknown_host", "[Metadata] Error: WebSocket connect failed: "},
                    Unreachable{"certificate_for_another_host",
                                "[Metadata] Error: WebSocket connect failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// An abort ends the task at once wherever it waits, and prints nothing.
TEST_F(Feed, AbortEndsTheTaskAtEveryWaitingPoint) {
    // A TCP server that accepts and never answers: the TLS handshake waits for ever.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t silent_port = silent.local_endpoint().port();

    struct Point {
        const char* name;
        std::function<FeedOptions()> options;
        std::function<bool()> reached;
        int lines_before_abort;  // lines that mention a reconnection
    };
    const Point points[] = {
        {"while connecting",
         [&] {
             FeedOptions o = options_for(station, 5s);
             o.address.port = silent_port;
             return o;
         },
         [] { return true; }, 0},
        {"while waiting for a message", [&] { return options_for(station, 5s); },
         [&] { return events.wait_for_count(1); }, 0},
        {"during the pause",
         [&] {
             station.control("ws down=1");
             return options_for(station, 60s);
         },
         [] { return true; }, 1},
    };
    for (const Point& p : points) {
        test::CapturedFd out(1);
        test::CapturedFd err(2);
        FeedTask task = spawn(p.options());
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(p.reached()) << p.name;
        const auto asked = Clock::now();
        task.abort();
        ASSERT_TRUE(wait_finished(task, 1s)) << p.name;
        EXPECT_LT(Clock::now() - asked, 200ms) << p.name;
        const std::string printed = out.text() + err.text();
        EXPECT_EQ(occurrences(printed, "reconnecting"), p.lines_before_abort)
            << p.name << ": " << printed;
    }
    EXPECT_TRUE(get_current().has_value());  // an abort never empties the last song
}

}  // namespace
}  // namespace velutone::metadata
