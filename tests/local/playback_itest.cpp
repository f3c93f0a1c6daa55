// Local playback through the real sound server: scripts/test runs these with a PulseAudio null
// sink as the default device, whose monitor is recorded with parec.
#include "local/playback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <thread>

#include "app_state.hpp"
#include "commands.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/router.hpp"
#include "support/signal.hpp"
#include "support/sound_server.hpp"

namespace velutone::local {
namespace {

using namespace std::chrono_literals;

void make(const std::string& command) {
    const auto r = test::run_command(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

// Runs `pattern` with its "{}" replaced by `file`.
void make_at(std::string pattern, const std::string& file) {
    pattern.replace(pattern.find("{}"), 2, file);
    make(pattern);
}

struct LocalPlayback : ::testing::Test {
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
    }
    nlohmann::json position() { return rt.block_on(get_local_position(context)).value(); }
    // Polls the position for up to 5 s until it is at least `ms`.
    bool position_reaches(std::uint64_t ms) {
        for (int i = 0; i < 100; ++i) {
            const auto pos = position();
            if (!pos.is_null() && pos["position_ms"].get<std::uint64_t>() >= ms)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Polls the position for up to `limit` until it answers `playing` false; answers the last one.
    nlohmann::json position_when_ended(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto pos = position();
        while ((pos.is_null() || pos["playing"].get<bool>()) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            pos = position();
        }
        return pos;
    }
    runtime::Runtime rt{4, 2};
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
};

// A mono FLAC tuned to A = 440 plays at 432 Hz on both channels when retuned from 440 to 432.
TEST_F(LocalPlayback, RetunesAMonoFlacAndEndsWithPlayingFalse) {
    test::TempDir dir;
    const auto flac = (dir / "a440.flac").string();
    const auto wav = (dir / "rec.wav").string();
    make("sox -n -r 44100 -c 1 " + flac + " synth 3 sine 440 gain -6");

    std::string printed;
    nlohmann::json pos;
    {
        test::CapturedFd out(1);
        auto started = rt.block_on(play_local_track(context, flac, 440.0, 432.0));
        if (started) {
            // The position moves once the device pulls; then past the shifter's latency.
            EXPECT_TRUE(position_reaches(300));
            std::this_thread::sleep_for(300ms);
            (void)test::run_command(
                "timeout 1.5 parec -d velutone_sink.monitor --file-format=wav "
                "--format=float32le --rate=48000 --channels=2 " +
                wav);
            for (int i = 0; i < 100; ++i) {
                pos = position();
                if (!pos.is_null() && !pos["playing"].get<bool>())
                    break;
                std::this_thread::sleep_for(100ms);
            }
            rt.block_on(state.stop_local());
        }
        printed = out.text();
        ASSERT_TRUE(started.has_value()) << started.error();
    }
    auto recorded = test::read_wav(wav);
    ASSERT_TRUE(recorded.has_value()) << printed;
    const auto left = test::channel(recorded->samples, 2, 0);
    const auto right = test::channel(recorded->samples, 2, 1);
    ASSERT_GT(left.size(), 24000u);
    EXPECT_GT(test::rms(left), 0.1);
    EXPECT_NEAR(test::spectral_peak_hz(left, 48000), 432.0, 0.3);
    EXPECT_EQ(left, right);

    ASSERT_FALSE(pos.is_null());
    EXPECT_FALSE(pos["playing"].get<bool>());
    EXPECT_EQ(pos["duration_ms"], 3000);
    EXPECT_NE(printed.find("[Local] Source: 44100 Hz\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[Local] Pitch: 440.0→432.0 Hz (-31.8¢)\n"), std::string::npos);
    EXPECT_NE(printed.find("[Local] Playback complete\n"), std::string::npos);
    EXPECT_NE(printed.find("[Local] Session stopped\n"), std::string::npos);
}

TEST_F(LocalPlayback, RefusalsStopWhatPlaysAndStoreNothing) {
    test::TempDir dir;
    make("sox -n -r 44100 -c 2 " + (dir / "long.wav").string() + " synth 30 sine 440");
    std::ofstream(dir / "x.MP3") << "x";
    ASSERT_TRUE(
        rt.block_on(play_local_track(context, (dir / "long.wav").string(), std::nullopt, 432.0))
            .has_value());
    auto refused = rt.block_on(play_local_track(context, (dir / "x.MP3").string(), 440.0, 432.0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Lossy format (mp3) not supported — please re-rip as FLAC or WAV");
    EXPECT_TRUE(position().is_null());

    auto bad = rt.block_on(play_local_track(context, (dir / "long.wav").string(), -1.0, 432.0));
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("positive, finite"), std::string::npos);
}

// FLAC and files without an extension go through the seekable decode pipeline, m4a through the
// asset reader, which cannot seek.
TEST_F(LocalPlayback, SeeksJumpOnFlacAndAreIgnoredOnM4a) {
    struct Case {
        const char* name;
        std::string make;  // "{}" is the file
        bool jumps;
    };
    const Case cases[] = {
        {"tone.flac", "sox -n -r 44100 -c 2 {} synth 10 sine 440", true},
        {"no-extension", "sox -n -r 44100 -c 2 -t flac {} synth 10 sine 440", true},
        {"tone.m4a", "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=10 -c:a aac {}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = (dir / c.name).string();
        make_at(c.make, file);
        auto started = rt.block_on(play_local_track(context, file, std::nullopt, 432.0));
        ASSERT_TRUE(started.has_value()) << started.error();
        // The decode thread waits on the full channel until the device has started; a seek is
        // taken at its next packet.
        EXPECT_TRUE(position_reaches(300)) << "playback did not start";
        (void)rt.block_on(seek_local(context, 6000));
        if (c.jumps) {
            EXPECT_TRUE(position_reaches(6000));
            EXPECT_LT(position()["position_ms"].get<std::uint64_t>(), 8000u);
        } else {
            std::this_thread::sleep_for(500ms);
            EXPECT_LT(position()["position_ms"].get<std::uint64_t>(), 3000u)
                << "the asset reader cannot seek";
        }
        EXPECT_TRUE(position()["playing"].get<bool>());
        rt.block_on(state.stop_local());
        EXPECT_TRUE(position().is_null());
    }
}

runtime::Task<void> store(AppState& state, LocalSession session) {
    auto slot = co_await state.local_session->lock();
    *slot = std::move(session);
}

// The decode thread opens the file again after the start's own checks; a file gone by then ends
// the thread quietly, and with it the session, at 0.
TEST_F(LocalPlayback, AFileRemovedBeforeTheDecodeThreadOpensItEndsTheSessionAtZero) {
    struct Case {
        const char* name;
        std::string make;  // "{}" is the file
    };
    const Case cases[] = {
        {"gone.flac", "sox -n -r 44100 -c 2 {} synth 3 sine 440"},
        {"gone.m4a", "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=3 -c:a aac {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto file = dir / c.name;
        make_at(c.make, file.string());

        std::string printed;
        nlohmann::json pos;
        {
            test::CapturedFd out(1);
            auto session = play_local(file, 440.0, 432.0, [&file] {
                std::filesystem::remove(file);  // after the checks, before the thread's open
            });
            ASSERT_TRUE(session.has_value()) << session.error();
            rt.block_on(store(state, std::move(*session)));
            pos = position_when_ended(3s);
            rt.block_on(state.stop_local());
            printed = out.text();
        }
        EXPECT_EQ(pos, nlohmann::json({{"position_ms", 0}, {"duration_ms", 0}, {"playing", false}}))
            << pos;
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(position().is_null());
        EXPECT_EQ(printed.find("Decoding:"), std::string::npos) << printed;
        EXPECT_NE(printed.find("[Local] Session stopped\n"), std::string::npos) << printed;
    }
}

// A FLAC whose middle third has been cut out: its decode fails at the cut, part-way through the
// file, and that ends the session there, long before the duration its header states.
TEST_F(LocalPlayback, AFileCutInItsMiddleEndsItsSessionWhereItsDecodeFails) {
    test::TempDir dir;
    const auto whole = (dir / "whole.flac").string();
    const auto cut = (dir / "cut.flac").string();
    make("sox -n -r 44100 -c 2 " + whole + " synth 6 sine 440 gain -6");
    make(fmt::format(
        "S=$(stat -c%s {0}); head -c $((S / 3)) {0} > {1} && tail -c $((S / 3)) {0} >> {1}", whole,
        cut));
    test::RouterHarness router;
    test::CapturedFd out(1);
    const auto played = router.call("play_local_track",
                                    {{"path", cut}, {"sourceHz", nullptr}, {"targetHz", 432.0}});
    ASSERT_TRUE(played.has_value()) << played.error();
    nlohmann::json pos;
    for (int i = 0; i < 200; ++i) {  // up to 10 s, past the stated 6 s and the drain's 2 s
        pos = router.call("get_local_position").value();
        if (!pos.is_null() && !pos["playing"].get<bool>())
            break;
        std::this_thread::sleep_for(50ms);
    }
    const std::string printed = out.text();

    ASSERT_TRUE(pos.is_object()) << pos;
    EXPECT_FALSE(pos["playing"].get<bool>()) << pos;
    EXPECT_EQ(pos["duration_ms"], 6000);
    EXPECT_GT(pos["position_ms"].get<std::uint64_t>(), 0u) << "it played part-way";
    EXPECT_LT(pos["position_ms"].get<std::uint64_t>(), 3000u) << "it ended at the cut";
    EXPECT_NE(printed.find("[Local] Decoding: 44100Hz, 2ch, 6.0s → 48000Hz\n"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("Playback complete"), std::string::npos) << printed;
}

// A decode thread that runs out of memory ends with its packet line; its sender goes with it, so
// the output plays out and ends, and the program serves the next commands.
TEST_F(LocalPlayback, ADecodeThreadThatRunsOutOfMemoryEndsWithItsErrorLine) {
    test::TempDir dir;
    const auto file = dir / "tone.flac";
    make("sox -n -r 44100 -c 2 " + file.string() + " synth 3 sine 440");
    CommandRouter router(context, production_command_bodies());
    const auto call = [&](std::string_view name, nlohmann::json args) {
        auto answer = std::make_shared<std::promise<CommandResult>>();
        auto future = answer->get_future();
        EXPECT_TRUE(router.route(name, std::move(args),
                                 [answer](CommandResult r) { answer->set_value(std::move(r)); }));
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
        return future.get();
    };

    test::CapturedFd err(2);
    test::CapturedFd out(1);
    auto session = play_local(file, 440.0, 432.0, [] { throw std::bad_alloc(); });
    ASSERT_TRUE(session.has_value()) << session.error();
    rt.block_on(store(state, std::move(*session)));
    const bool error_line = test::eventually(
        [&] { return err.so_far().find("[Local] Packet: std::bad_alloc\n") != std::string::npos; });
    const bool output_ended = test::eventually([&] {
        return out.so_far().find("[Audio] Channel closed — letting device flush...\n") !=
               std::string::npos;
    });
    // As after a packet error: the session has ended at 0.
    const auto pos = call("get_local_position", nlohmann::json::object());
    const auto played = call("play_local_track",
                             {{"path", file.string()}, {"sourceHz", nullptr}, {"targetHz", 432}});
    const bool plays = played.has_value() && position_reaches(300);
    const auto stopped = call("stop_local", nlohmann::json::object());
    const std::string printed = out.text() + err.text();

    EXPECT_TRUE(error_line) << printed;
    EXPECT_TRUE(output_ended) << printed;
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(pos->dump(), R"({"position_ms":0,"duration_ms":0,"playing":false})");
    EXPECT_TRUE(plays) << (played ? std::string("no sound") : played.error());
    EXPECT_TRUE(stopped.has_value());
    EXPECT_TRUE(position().is_null());
}

}  // namespace
}  // namespace velutone::local
