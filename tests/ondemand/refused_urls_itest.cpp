// play_ondemand_track through the command router with addresses that are not https: refused at
// once, before the playing track is stopped, and refused when a station's redirect points there.
// Tracks come from the loopback station and play into the test services' PulseAudio null sink.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ondemand/playback.hpp"
#include "support/process.hpp"
#include "support/router.hpp"
#include "support/sink_recorder.hpp"
#include "support/station.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The station with one track, "tone": 8 s of 440 Hz.
struct ToneStation {
    test::StationProcess station;
    ToneStation() {
        const std::string file = (station.dir() / "tone.flac").string();
        const auto r =
            test::run_command(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 8 sine 440", file));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        station.control("track tone " + file);
    }
};

test::StationProcess& station() {
    static ToneStation s;
    return s.station;
}

class RefusedUrls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::pulse_available()) {
            GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
        }
        station().control("redirect-clear");
    }
    void TearDown() override {
        if (router_) {
            router_->call("stop_ondemand");
        }
    }

    test::RouterHarness& router() {
        if (!router_) {
            router_ = std::make_unique<test::RouterHarness>([](CommandBodies& b) {
                b.play_ondemand_track = [](CommandContext& ctx, std::string url,
                                           std::optional<double> target) {
                    PlayOptions options;
                    options.download.ca_bundle = station().ca_bundle();
                    return play_ondemand_track(ctx, std::move(url), target, options);
                };
            });
        }
        return *router_;
    }
    CommandResult play(const std::string& url) {
        return router().call("play_ondemand_track", {{"url", url}, {"targetHz", 432.0}});
    }
    json position() { return router().call("get_ondemand_position").value(); }
    // Polls the position until `done` holds, up to 10 s.
    template <typename Done>
    json wait_position(Done done) {
        const auto until = Clock::now() + 10s;
        json p = position();
        while (!done(p) && Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            p = position();
        }
        return p;
    }
    static bool sounding(const json& p) {
        return p.is_object() && p["playing"] == true && p["position_ms"] >= 300;
    }
    std::string url(const std::string& path) const { return station().origin() + path; }

    std::unique_ptr<test::RouterHarness> router_;
};

TEST_F(RefusedUrls, OtherSchemesAreRefusedAndThePlayingTrackPlaysOn) {
    ASSERT_EQ(play(url("/ondemand/tone")), json(nullptr));
    const json before = wait_position(sounding);
    ASSERT_TRUE(sounding(before)) << before;

    const std::string port = std::to_string(station().port());
    const std::string refused[] = {
        "file:///etc/hostname",
        "FILE:///etc/hostname",
        "ftp://127.0.0.1:" + port + "/ondemand/tone",
        "dict://127.0.0.1:" + port + "/d:tone",
        "gopher://127.0.0.1:" + port + "/1tone",
        "http://127.0.0.1:" + port + "/ondemand/tone",
    };
    const std::size_t from = station().lines().size();
    test::CapturedFd out(1);
    for (const auto& u : refused) {
        SCOPED_TRACE(u);
        const CommandResult answer = play(u);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(),
                  fmt::format("Refused URL \"{}\": only https addresses are allowed", u));
    }
    const CommandResult bad = play("/ondemand/tone");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Refused URL \"/ondemand/tone\": not a valid URL (Bad scheme)");

    // The track was neither stopped nor restarted: its clock runs on from where it was.
    const auto was = before["position_ms"].get<std::uint64_t>();
    const json after = wait_position([was](const json& p) {
        return p.is_object() && p["position_ms"].get<std::uint64_t>() > was;
    });
    EXPECT_TRUE(after.is_object() && after["playing"] == true) << after;
    EXPECT_GT(after["position_ms"].get<std::uint64_t>(),
              before["position_ms"].get<std::uint64_t>());
    EXPECT_EQ(out.text(), "");
    EXPECT_LT(station().wait_for("[station]", 0ms, from), 0) << "the station was asked";
}

TEST_F(RefusedUrls, ARedirectToAFileIsRefusedAndAnHttpsRedirectIsFollowed) {
    station().control("redirect /ondemand/away file:///etc/hostname");
    station().control("redirect /ondemand/moved " + url("/ondemand/tone"));
    {
        test::CapturedFd err(2);
        ASSERT_EQ(play(url("/ondemand/away")), json(nullptr));
        // Nothing arrived: nothing opens, and the session ends at 0.
        const json p = wait_position([](const json& p) { return p.is_object() && !p["playing"]; });
        EXPECT_EQ(p, json({{"position_ms", 0}, {"duration_ms", 0}, {"playing", false}})) << p;
        EXPECT_NE(err.text().find("[OnDemand] Request: Refused redirect to "
                                  "\"file:///etc/hostname\": only https addresses are allowed\n"),
                  std::string::npos)
            << err.text();
    }
    EXPECT_GE(station().wait_for("[station] redirect /ondemand/away", 0ms), 0);

    ASSERT_EQ(play(url("/ondemand/moved")), json(nullptr));
    const json p = wait_position(sounding);
    ASSERT_TRUE(sounding(p)) << p;
    EXPECT_EQ(p["duration_ms"], 8000);
}

}  // namespace
}  // namespace velutone::ondemand
