// play_ondemand_track through the command router with addresses that are not a path on the
// station: the start stops the playing track and answers the refusal before any connection; a
// station's redirect to an address that is not https is refused by the download. Tracks come from
// the loopback station and play into the test services' PulseAudio null sink, whose monitor is
// recorded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ondemand/playback.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/router.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"
#include "support/tcp_listener.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned kSinkRate = 48000;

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
        VELUTONE_NEED_SOUND_SERVER();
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
                    options.download.origin = station().origin();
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
        return test::poll_until([this] { return position(); }, done);
    }
    static bool sounding(const json& p) {
        return p.is_object() && p["playing"] == true && p["position_ms"] >= 300;
    }
    std::string url(const std::string& path) const { return station().origin() + path; }

    std::unique_ptr<test::RouterHarness> router_;
};

// Each start stops the track that plays, and then refuses the URL before anything is sent: the
// start answers the refusal, nothing is stored, and the sink stays silent. A row's download_url
// that does not begin with "/" gives such a URL: libcurl would read what stands before its "@" as
// user info and connect to the host after it.
TEST_F(RefusedUrls, ARefusedUrlStopsThePlayingTrackAndFetchesNothing) {
    test::LoopbackListener listener;
    test::LoopbackListener other("127.0.0.2");
    const std::string off_station = fmt::format("not a path on the station {}", url(""));
    struct Case {
        std::string url;
        std::string reason;
    };
    const Case cases[] = {
        {"file:///etc/hostname", off_station},
        {fmt::format("http://127.0.0.1:{}/ondemand/tone", listener.port()), off_station},
        {"/ondemand/tone", off_station},
        {"https://[::1", off_station},
        {url(fmt::format("@127.0.0.2:{}/ondemand/tone", other.port())), off_station},
        {url("/ondemand/tone\r\nHost: 127.0.0.2"), "not a valid URL (Bad path)"},
    };
    test::TempDir dir;
    test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / "refused.wav");
    struct Marks {
        std::uintmax_t before_from, before_to, after_from, after_to;
    };
    std::vector<Marks> marks;
    const std::size_t from_line = station().lines().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(play(url("/ondemand/tone")), json(nullptr));
        ASSERT_TRUE(sounding(wait_position(sounding)));
        Marks m{};
        m.before_from = recorder.bytes_so_far();
        std::this_thread::sleep_for(300ms);
        m.before_to = recorder.bytes_so_far();

        test::CapturedFd err(2);
        const CommandResult answer = play(c.url);
        std::this_thread::sleep_for(200ms);  // what the sink had taken of the old track
        m.after_from = recorder.bytes_so_far();
        std::this_thread::sleep_for(500ms);
        m.after_to = recorder.bytes_so_far();
        marks.push_back(m);

        const std::string refusal = fmt::format("Refused download URL {:?}: {}", c.url, c.reason);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), refusal);
        EXPECT_TRUE(position().is_null()) << position();
        EXPECT_NE(err.text().find("[OnDemand] Request: " + refusal + "\n"), std::string::npos)
            << err.text();
    }
    const auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    const auto left = test::channel(wav->samples, 2, 0);
    const auto level = [&](std::uintmax_t from, std::uintmax_t to) {
        const auto a = static_cast<std::size_t>(std::max<std::int64_t>(0, recorder.frame_of(from)));
        const auto b = std::min(left.size(), static_cast<std::size_t>(recorder.frame_of(to)));
        return a < b ? test::rms(std::span<const float>(left).subspan(a, b - a)) : -1.0;
    };
    for (std::size_t i = 0; i < marks.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        EXPECT_GT(level(marks[i].before_from, marks[i].before_to), 0.1) << "the track sounded";
        const double after = level(marks[i].after_from, marks[i].after_to);
        EXPECT_GE(after, 0.0) << "nothing recorded";
        EXPECT_LT(after, 1e-3) << "the track played on";
    }
    // The station served the playing track once per case and nothing else; the loopback
    // listener behind the http URL saw no connection.
    std::size_t opened = 0;
    const auto lines = station().lines();
    for (std::size_t i = from_line; i < lines.size(); ++i) {
        if (lines[i].find(" open ") != std::string::npos) {
            EXPECT_TRUE(lines[i].starts_with("[station] download tone open")) << lines[i];
            ++opened;
        }
    }
    EXPECT_EQ(opened, std::size(cases));
    EXPECT_FALSE(listener.connected(0ms));
    EXPECT_FALSE(other.connected(0ms));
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
