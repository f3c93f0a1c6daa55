// Seek targets at the top of the unsigned 64-bit range, through the router and the program's own
// command bodies, on a local file whose timestamps start below zero: the seek lands at the end of
// the track, the track completes, and the program answers the next command. Needs the test
// services' PulseAudio server (scripts/test starts it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/process.hpp"
#include "support/program_router.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"

namespace velutone {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SeekExtremes, TargetsPastTheEndCompleteTheTrack) {
    VELUTONE_NEED_SOUND_SERVER();
    test::TempDir dir;
    // 20 s of Opus in Ogg whose first timestamp is -1 s (a name the program does not refuse as
    // lossy, so it is played through the container library).
    const std::string path = dir / "early.oga";
    const auto made = test::run_command(
        "ffmpeg -v error -f lavfi -i sine=f=440:r=48000:d=20 -c:a libopus -output_ts_offset -1 "
        "-avoid_negative_ts disabled -f ogg " +
        path);
    ASSERT_EQ(made.exit_code, 0) << made.output;

    test::ProgramRouter router;
    const auto position = [&] {
        auto p = router.call("get_local_position", "{}");
        EXPECT_TRUE(p.has_value()) << p.error();
        return p.value_or(nullptr);
    };
    for (const std::uint64_t target :
         {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(target);
        const auto play_args =
            nlohmann::json{{"path", path}, {"sourceHz", nullptr}, {"targetHz", nullptr}}.dump();
        const auto played = router.call("play_local_track", play_args);
        ASSERT_TRUE(played.has_value()) << played.error();

        // Seek once the track plays, then wait for it to end.
        auto until = Clock::now() + 10s;
        const auto ms = [](const nlohmann::ordered_json& p) {
            return p.is_object() ? p["position_ms"].get<std::uint64_t>() : 0;
        };
        while (Clock::now() < until && ms(position()) < 200)
            std::this_thread::sleep_for(20ms);
        const auto seeked =
            router.call("seek_local", fmt::format(R"({{"positionMs":{}}})", target));
        ASSERT_TRUE(seeked.has_value()) << seeked.error();
        EXPECT_TRUE(seeked->is_null());

        // The track ends long before it could have played out: the seek reached its end.
        nlohmann::ordered_json p = position();
        until = Clock::now() + 10s;
        while (Clock::now() < until && p.is_object() && p["playing"] == true) {
            std::this_thread::sleep_for(50ms);
            p = position();
        }
        ASSERT_TRUE(p.is_object()) << p;
        EXPECT_EQ(p["playing"], false) << p;
        EXPECT_GT(p["duration_ms"].get<std::uint64_t>(), 18000u) << p;
        EXPECT_EQ(p["position_ms"], p["duration_ms"]) << p;

        const auto stopped = router.call("stop_local", "{}");
        ASSERT_TRUE(stopped.has_value()) << stopped.error();
        EXPECT_TRUE(position().is_null());
    }
}

}  // namespace
}  // namespace velutone
