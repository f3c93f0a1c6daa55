// The event "ondemand-failed": a started track whose download cannot be opened tells the page
// why, once; a track that a stop or a later start ends tells nothing. Tracks come from the
// loopback station and play into the test services' PulseAudio null sink.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "ondemand/playback.hpp"
#include "support/events.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The station with "tone" (8 s of 440 Hz), "page" (an HTML page, not audio) and "missing"
// (answered with 404).
struct Station {
    test::StationProcess station;
    // The station and its three tracks are set up here, once, on the first call to station(). A
    // failed sox only fails an expectation and setup goes on, so a later play of "tone" would fail
    // instead.
    Station() {
        const std::string tone = (station.dir() / "tone.flac").string();
        const auto r =
            test::run_command(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 8 sine 440", tone));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        station.control("track tone " + tone);
        const std::string page = (station.dir() / "page.html").string();
        EXPECT_EQ(
            test::run_command(fmt::format("printf '<html>Kein Ton</html>' > {}", page)).exit_code,
            0);
        station.control("track page " + page);
        // "missing" points at the tone file, which does exist; the download line that follows
        // makes the station answer that track with 404.
        station.control("track missing " + tone);
        station.control("download missing status=404");
    }
};

test::StationProcess& station() {
    // A function-local static, so every test of the fixture shares one station process for the
    // whole test program.
    static Station s;
    return s.station;
}

class DecodeFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
    }
    // Any session a test left running is stopped first, and its answer is ignored because nothing
    // may be playing. The runtime is shut down only after that, since the stop runs on it.
    void TearDown() override {
        (void)rt_.block_on(stop_ondemand(context_));
        rt_.shutdown();
    }

    // Every play goes to the loopback station, with the station's CA bundle and its origin, at
    // 432.0 Hz; block_on waits for the command's answer.
    CommandResult play(const std::string& name) {
        PlayOptions options;
        options.download.origin = station().origin();
        options.download.ca_bundle = station().ca_bundle();
        return rt_.block_on(play_ondemand_track(context_, url(name), 432.0, options));
    }
    json position() { return rt_.block_on(get_ondemand_position(context_)).value(); }
    template <typename Done>
    json wait_position(Done done) {
        // The position is read again and again until done accepts it. Callers check the returned
        // position again, because it is what the polling ended on.
        return test::poll_until([this] { return position(); }, done);
    }
    // A null position (no session) is not an object, so it counts as neither ended nor sounding.
    static bool ended(const json& p) { return p.is_object() && p["playing"] == false; }
    // Requiring 300 ms played means the track has really started to sound, not just been accepted.
    static bool sounding(const json& p) {
        return p.is_object() && p["playing"] == true && p["position_ms"] >= 300;
    }
    static std::string url(const std::string& name) {
        return station().origin() + "/ondemand/" + name;
    }
    runtime::Runtime rt_{2, 1};
    AppState state_;
    test::RecordedEvents events_;
    // Declared after rt_, state_ and events_ because members are initialised in declaration order
    // and the context refers to all three; events sent through the sink are recorded for the tests
    // to read.
    CommandContext context_{rt_, state_, events_.sink()};
};

TEST_F(DecodeFailure, ADownloadThatIsNotAudioTellsThePageWhyOnce) {
    for (const char* name : {"page", "missing"}) {
        SCOPED_TRACE(name);
        // Recorded events pile up across the loop, so only those that arrive after this count are
        // compared.
        const std::size_t before = events_.names().size();
        // The start itself answers null: the failure comes later, as the event and the ended
        // position.
        ASSERT_EQ(play(name), json(nullptr));
        const json p = wait_position(ended);
        EXPECT_EQ(p, json({{"position_ms", 0}, {"duration_ms", 0}, {"playing", false}})) << p;
        // This pause gives a duplicate event time to arrive, so "exactly one more" is a real
        // check.
        std::this_thread::sleep_for(300ms);
        const auto names = events_.names();
        ASSERT_EQ(names.size(), before + 1);
        EXPECT_EQ(names.back(), "ondemand-failed");
        const json payload = json::parse(events_.payloads().back());
        EXPECT_EQ(payload["url"], url(name));
        const std::string message = payload["message"];
        // Both an HTML page and a 404 fail at the same probe step, so the message prefix is the
        // same for both.
        EXPECT_TRUE(message.starts_with("Failed to probe format: ")) << message;
    }
}

TEST_F(DecodeFailure, ATrackEndedByAStopOrALaterStartTellsNothing) {
    ASSERT_EQ(play("tone"), json(nullptr));
    ASSERT_TRUE(sounding(wait_position(sounding)));
    // The first way out: an explicit stop of a track that is sounding.
    ASSERT_EQ(rt_.block_on(stop_ondemand(context_)), json(nullptr));

    ASSERT_EQ(play("tone"), json(nullptr));
    ASSERT_TRUE(sounding(wait_position(sounding)));
    // The second way out: a new start while the previous track is still sounding replaces it.
    ASSERT_EQ(play("tone"), json(nullptr));
    ASSERT_TRUE(sounding(wait_position(sounding)));
    // Late events get this time to show up; the check then needs no event of any kind, not just no
    // "ondemand-failed".
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events_.all(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velutone::ondemand
