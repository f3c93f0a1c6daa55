// Hi-res sources (352.8 and 384 kHz, faster than the pitch shifter can work at) played retuned
// through the local and on-demand commands into the null sink, and analysed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "local/commands.hpp"
#include "local/playback.hpp"
#include "ondemand/playback.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"

namespace velutone {
namespace {

using namespace std::chrono_literals;

// The rate the test records the sink at. Every source rate here is converted to it, as the
// resampler line the test looks for shows.
constexpr unsigned kSinkRate = 48000;
constexpr double kToneHz = 440.0;

struct Source {
    unsigned rate;
    bool ondemand;  // through the station's on-demand library, else as a local file
};

// Gives each instantiation a readable name such as local_384000 or ondemand_352800.
std::string name_of(const testing::TestParamInfo<Source>& info) {
    return fmt::format("{}_{}", info.param.ondemand ? "ondemand" : "local", info.param.rate);
}

// Runs a shell command and fails the current test on a non-zero exit, reporting the command and
// its output.
void make(const std::string& command) {
    const auto r = test::run_command(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

struct HiRes : testing::TestWithParam<Source> {
    // Needs a running sound server. Writes a 4 s, 24-bit stereo tone at the case's rate, 6 dB
    // below full scale, into the temporary directory.
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        flac = dir / fmt::format("tone{}.flac", GetParam().rate);
        make(fmt::format("sox -n -r {} -c 2 -b 24 {} synth 4 sine {} gain -6", GetParam().rate,
                         flac.string(), kToneHz));
    }
    // Stops both kinds of playback whichever one the case used, so no player is left running when
    // the runtime and state are destroyed.
    void TearDown() override {
        rt.block_on(state.stop_local());
        rt.block_on(state.stop_ondemand());
    }

    // Asks the player that the case uses. `.value()` throws if the command itself failed, and a
    // null answer means no position yet.
    nlohmann::json position() {
        return GetParam().ondemand ? rt.block_on(get_ondemand_position(context)).value()
                                   : rt.block_on(get_local_position(context)).value();
    }
    // Polls the position for up to 10 s until it is at least `ms`.
    bool position_reaches(std::uint64_t ms) {
        // 200 polls 50 ms apart make the 10 s limit. A null position counts as not reached.
        for (int i = 0; i < 200; ++i) {
            const auto pos = position();
            if (!pos.is_null() && pos["position_ms"].get<std::uint64_t>() >= ms)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    test::TempDir dir;
    std::filesystem::path flac;
    runtime::Runtime rt{4, 2};
    AppState state;
    // The callback discards whatever the commands pass to it.
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
};

TEST_P(HiRes, PlaysRetunedConvertedBeforeTheShift) {
    const Source& s = GetParam();
    test::CapturedFd out(1);
    std::optional<test::StationProcess> station;
    CommandResult started;
    double expected_hz = 0;
    // On-demand case: starts a station process and has it serve the file as track "hires". The
    // downloader is pointed at the station's origin and CA bundle.
    if (s.ondemand) {
        station.emplace();
        station->control(fmt::format("track hires {}", flac.string()));
        ondemand::PlayOptions options;
        options.download.origin = station->origin();
        options.download.ca_bundle = station->ca_bundle();
        started = rt.block_on(ondemand::play_ondemand_track(
            context, station->origin() + "/ondemand/hires", 432.0, options));
        // The on-demand path retunes from the library's pitch rather than 440 Hz, so the expected
        // tone is 440 × 432 / kLibraryPitchHz. The local path is told the file is at 440 Hz, so
        // the tone lands on 432 Hz.
        expected_hz = kToneHz * 432.0 / ondemand::kLibraryPitchHz;
    } else {
        started = rt.block_on(local::play_local_track(context, flac.string(), 440.0, 432.0));
        expected_hz = 432.0;
    }
    ASSERT_TRUE(started) << started.error() << out.text();
    // Past the start and the shifter's latency, then a second of the sound.
    ASSERT_TRUE(position_reaches(500)) << out.text();
    // Recording starts only once the position has passed 500 ms, and runs for 1.2 s at the sink
    // rate.
    test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / "rec.wav");
    std::this_thread::sleep_for(1200ms);
    const auto sound = recorder.stop();
    // Playback must still be going after the recording, so the capture was not cut short by the
    // track ending.
    EXPECT_TRUE(position()["playing"].get<bool>());
    const std::string printed = out.text();

    ASSERT_TRUE(sound) << printed;
    const auto left = test::channel(sound->samples, 2, 0);
    // At least half a second of left channel, more than 24000 frames, must have been captured
    // before its level and pitch mean anything.
    ASSERT_GT(left.size(), kSinkRate / 2) << printed;
    EXPECT_GT(test::rms(left), 0.1);
    EXPECT_NEAR(test::spectral_peak_hz(left, kSinkRate), expected_hz, 0.5);
    const std::string prefix = s.ondemand ? "[OnDemand]" : "[Local]";
    // The printed lines must show the conversion from the source rate to 48 kHz under the path's
    // prefix. They must also show a stage running at 48000 Hz, 2 ch.
    EXPECT_NE(printed.find(fmt::format("{} Sinc resampler: {}→48000 Hz", prefix, s.rate)),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("@ 48000 Hz, 2 ch\n"), std::string::npos) << printed;
}

// Both paths at both hi-res rates: four cases.
INSTANTIATE_TEST_SUITE_P(Rates, HiRes,
                         testing::Values(Source{384000, false}, Source{352800, false},
                                         Source{384000, true}, Source{352800, true}),
                         name_of);

// Analysis with no playback: a 432 Hz tone at 384 kHz must be found within 0.5 Hz and named by its
// nearest tuning.
TEST(HiResAnalysis, FindsTheConcertPitchOfA384kFile) {
    test::TempDir dir;
    const auto flac = (dir / "a432.flac").string();
    make(fmt::format("sox -n -r 384000 -c 2 -b 24 {} synth 4 sine 432 gain -6", flac));
    runtime::Runtime rt{2, 2};
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
    const auto answer = rt.block_on(local::analyze_local_track(context, flac));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NEAR((*answer)["kammerton_hz"].get<double>(), 432.0, 0.5);
    EXPECT_EQ((*answer)["nearest_tuning"], "Verdi-Stimmung (432 Hz)");
}

}  // namespace
}  // namespace velutone
