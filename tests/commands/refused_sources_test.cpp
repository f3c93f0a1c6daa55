// Files the program refuses to decode, through the router and the program's own command bodies:
// the analysis and the playback command are rejected with a message that names the cause,
// nothing is opened on the file's account, and the program answers the next command.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "audio/audio_fixtures.hpp"
#include "support/nested_open_files.hpp"
#include "support/process.hpp"
#include "support/program_router.hpp"
#include "support/tcp_listener.hpp"

namespace velutone {
namespace {

using namespace std::chrono_literals;

struct Refusal {
    std::string analysis;
    std::string playback;
};

class RefusedSources : public ::testing::Test {
  protected:
    // Analyses and plays `path` and expects both refusals; then the program still answers.
    void expect_refused(const std::string& path, const Refusal& expected) {
        SCOPED_TRACE(path);
        const auto args = nlohmann::json{{"path", path}}.dump();
        const auto analysed = router_.call("analyze_local_track", args);
        ASSERT_FALSE(analysed.has_value()) << analysed->dump();
        EXPECT_EQ(analysed.error(), expected.analysis);

        const auto play_args =
            nlohmann::json{{"path", path}, {"sourceHz", 440.0}, {"targetHz", 432.0}}.dump();
        const auto played = router_.call("play_local_track", play_args);
        ASSERT_FALSE(played.has_value()) << played->dump();
        EXPECT_EQ(played.error(), expected.playback);

        const auto position = router_.call("get_local_position", "{}");
        ASSERT_TRUE(position.has_value()) << position.error();
        EXPECT_TRUE(position->is_null());  // nothing was stored
    }

    test::TempDir dir_;
    test::ProgramRouter router_;
};

// A playlist or a concatenation script, named like any file the program plays: refused at the
// probe (the asset reader only logs why), and the addresses it lists are never contacted.
TEST_F(RefusedSources, PlaylistsAndScriptsAreRefusedAndOpenNothing) {
    test::LoopbackListener listener;
    for (const auto& f : test::nested_open_files(listener.port())) {
        SCOPED_TRACE(f.container);
        for (const char* name : {"evil.flac", "evil.wav", "evil.aiff", "evil"}) {
            const std::string path = dir_ / name;
            std::ofstream(path, std::ios::binary) << f.text;
            const std::string cause = "unsupported container (" + f.container + ")";
            expect_refused(path, {"Probe error: " + cause, "Failed to probe format: " + cause});
        }
        for (const char* name : {"list.m4a", "list.aac"}) {
            const std::string path = dir_ / name;
            std::ofstream(path, std::ios::binary) << f.text;
            const std::string refusal = "[AVF] Failed to open \"" + path + "\"";
            expect_refused(path, {refusal, refusal});
        }
    }
    EXPECT_FALSE(listener.connected(300ms));
}

// A tiny WAV header stating 1 Hz (or 10 Hz), on both decoding paths.
TEST_F(RefusedSources, AbsurdSampleRatesAreRefusedNamingTheRate) {
    const std::vector<std::uint8_t> frames(64, 0);
    for (const std::uint32_t rate : {1u, 10u}) {
        const std::string cause =
            fmt::format("Unsupported sample rate {} Hz (supported: 1000–768000 Hz)", rate);
        const std::string wav = dir_ / fmt::format("tiny{}.wav", rate);
        test::write_wav(wav, 1, 16, 2, rate, frames);
        expect_refused(wav, {"Probe error: " + cause, cause});
        const std::string m4a = dir_ / fmt::format("tiny{}.m4a", rate);
        test::write_wav(m4a, 1, 16, 2, rate, frames);
        expect_refused(m4a, {cause, cause});
    }
}

}  // namespace
}  // namespace velutone
