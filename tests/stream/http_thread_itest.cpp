// The live stream's HTTP thread against the loopback station.
#include "stream/http_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/case_name.hpp"
#include "support/process.hpp"
#include "support/station.hpp"
#include "support/station_audio.hpp"

namespace velutone::stream {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the ring until it reports its end; answers the byte count, or -1 when the end did not
// come within `timeout` (the ring is then ended by force so that nothing stays blocked). The
// thread prints its last line just after it ends the ring: leave it the time for that.
long long drain(StreamReader ring, std::chrono::milliseconds timeout) {
    auto done = std::async(std::launch::async, [ring]() mutable {
        long long total = 0;
        std::vector<std::byte> buf(65536);
        while (std::size_t n = ring.read(buf))
            total += static_cast<long long>(n);
        return total;
    });
    if (done.wait_for(timeout) == std::future_status::ready) {
        std::this_thread::sleep_for(100ms);
        return done.get();
    }
    ring.mark_ended("the test stopped waiting");
    done.get();
    return -1;
}

class HttpThread : public testing::Test {
  protected:
    StreamRequest request() const {
        return StreamRequest{.url = station.origin() + kStreamPath,
                             .user = "orv",
                             .password = options.password,
                             .ca_bundle = station.ca_bundle()};
    }
    std::expected<void, std::string> start(const StreamRequest& r, StreamReader ring) {
        return rt.block_on(start_http_thread(r, ring, token));
    }

    runtime::Runtime rt{2, 1};
    test::StationProcess::Options options = test::live_station_options();
    test::StationProcess station{options};
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    StopToken token{flag};
};

TEST_F(HttpThread, PumpsTheBodyUntilTheSharedFlagIsSet) {
    test::CapturedFd out(1);
    StreamReader ring;
    ASSERT_TRUE(start(request(), ring));
    ASSERT_TRUE(station.wait_for("stream #1 open app=orvenna-player auth=ok", 2s) >= 0);
    // The whole 320 KiB burst is in before the flag is set: a flag set earlier may end the
    // thread before the rest of the burst has come.
    constexpr std::size_t kBurst = 327680;
    const auto deadline = Clock::now() + 5s;
    while (ring.buffer_size() < kBurst && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(ring.buffer_size(), kBurst);
    flag->store(true);
    EXPECT_GE(drain(ring, 3s), static_cast<long long>(kBurst));
    EXPECT_TRUE(station.wait_for("stream #1 closed", 2s) >= 0);
    EXPECT_EQ(out.text(), "[Stream] HTTP thread stopped\n");
}

TEST_F(HttpThread, OwnTokenEndsAStalledThreadAfterTheSharedFlagWasCleared) {
    station.control("stream limit=1000 after=stall");
    StreamReader ring;
    ASSERT_TRUE(start(request(), ring));
    // Stalled: the whole burst is in and the thread waits for more.
    const auto deadline = Clock::now() + 5s;
    while (ring.buffer_size() < 1000 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ring.buffer_size(), 1000u);
    // The next start has set and cleared the shared flag between two of the thread's looks at
    // it: to the thread the flag stays clear, and it waits on past its next look (at least once
    // a second). Only its own token can end it now.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(ring.end_reason(), "") << "the stalled thread ended without a stop";
    token.stop();
    EXPECT_EQ(drain(ring, 3s), 1000);
    EXPECT_TRUE(station.wait_for("stream #1 closed 1000 bytes", 2s) >= 0);
}

// How the request and the body can end.
struct Ending {
    const char* name;
    std::function<void(test::StationProcess&, StreamRequest&)> arrange;
    const char* answer;  // "" = success, else the start of the rejection
    long long bytes;     // body bytes in the ring at the end; -1 = not checked
    const char* out;     // standard output of the thread
    const char* err;     // start of its standard error
};

class HttpThreadEnds : public HttpThread, public testing::WithParamInterface<Ending> {};

TEST_P(HttpThreadEnds, AsTheTableSays) {
    const Ending& e = GetParam();
    StreamRequest r = request();
    e.arrange(station, r);
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    StreamReader ring;
    const auto answer = start(r, ring);
    if (*e.answer == '\0') {
        ASSERT_TRUE(answer) << answer.error();
        const long long bytes = drain(ring, 5s);
        if (e.bytes >= 0)
            EXPECT_EQ(bytes, e.bytes);
        else
            EXPECT_GE(bytes, 0);
    } else {
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with(e.answer)) << answer.error();
        std::this_thread::sleep_for(100ms);  // room for a wrong line
        EXPECT_EQ(ring.buffer_size(), 0u);
    }
    EXPECT_EQ(out.text(), e.out);
    const std::string errors = err.text();
    EXPECT_TRUE(errors.starts_with(e.err)) << errors;
    EXPECT_EQ(errors.empty(), *e.err == '\0') << errors;
}

std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpThreadEnds,
    testing::Values(
        Ending{"wrong_password", [](auto&, StreamRequest& r) { r.password = "wrongpasswd0000"; },
               "Stream returned 401 Unauthorized", 0, "", ""},
        Ending{"server_error", [](auto& s, StreamRequest&) { s.control("stream status=500"); },
               "Stream returned 500 Internal Server Error", 0, "", ""},
        Ending{"not_found", [](auto&, StreamRequest& r) { r.url += "x"; },
               "Stream returned 404 Not Found", 0, "", ""},
        Ending{"refused",
               [](auto&, StreamRequest& r) {
                   r.url = "https://127.0.0.1:" + std::to_string(closed_port()) + kStreamPath;
               },
               "Failed to connect", 0, "", ""},
        Ending{"untrusted_certificate",
               [](auto&, StreamRequest& r) { r.ca_bundle = "/etc/ssl/certs/ca-certificates.crt"; },
               "SSL certificate problem", 0, "", ""},
        Ending{"end_of_body",
               [](auto& s, StreamRequest&) { s.control("stream limit=300000 after=end"); }, "",
               300000, "[Stream] HTTP thread stopped\n", ""},
        Ending{"stall",
               [](auto& s, StreamRequest& r) {
                   s.control("stream limit=5000 after=stall");
                   r.chunk_timeout = 1500ms;
               },
               "", 5000, "[Stream] HTTP thread stopped\n", "[Stream] Timeout\n"},
        Ending{"http_url",
               [](auto& s, StreamRequest& r) {
                   r.url = "http://127.0.0.1:" + std::to_string(s.port()) + kStreamPath;
               },
               "Refused URL \"http://127.0.0.1:", 0, "", ""},
        Ending{"redirect_to_a_file",
               [](auto& s, StreamRequest&) {
                   s.control(std::string("redirect ") + kStreamPath + " file:///etc/hostname");
               },
               "Refused redirect to \"file:///etc/hostname\": only https addresses are allowed", 0,
               "", ""},
        // The credentials go along to the same host: the stream answers 401 without them.
        Ending{"redirect_on_the_station",
               [](auto& s, StreamRequest& r) {
                   s.control("stream limit=300000 after=end");
                   s.control("redirect /old-listen " + s.origin() + kStreamPath);
                   r.url = s.origin() + "/old-listen";
               },
               "", 300000, "[Stream] HTTP thread stopped\n", ""},
        Ending{"reset_mid_body",
               [](auto& s, StreamRequest&) { s.control("stream limit=200000 after=reset"); }, "",
               200000, "[Stream] HTTP thread stopped\n",
               "[Stream] Error: \"Recv failure: Connection reset by peer\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpThread, AStallEndsAfterTheChunkTimeoutNotBefore) {
    station.control("stream limit=5000 after=stall");
    StreamRequest r = request();
    r.chunk_timeout = 2s;
    test::CapturedFd err(2);
    StreamReader ring;
    ASSERT_TRUE(start(r, ring));
    const auto started = Clock::now();
    EXPECT_EQ(drain(ring, 6s), 5000);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(err.text(), "[Stream] Timeout\n");
}

TEST_F(HttpThread, AStopWhileTheRequestIsUnansweredEndsTheThread) {
    // Accepts TCP and never answers the TLS handshake.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    StreamRequest r = request();
    r.url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + kStreamPath;
    StreamReader ring;
    std::thread stopper([this] {
        std::this_thread::sleep_for(500ms);
        flag->store(true);
    });
    test::CapturedFd out(1);
    const auto started = Clock::now();
    EXPECT_TRUE(start(r, ring));
    EXPECT_LT(Clock::now() - started, 2500ms);
    stopper.join();
    EXPECT_EQ(drain(ring, 2s), 0);
    EXPECT_EQ(out.text(), "[Stream] HTTP thread stopped\n");
}

}  // namespace
}  // namespace velutone::stream
