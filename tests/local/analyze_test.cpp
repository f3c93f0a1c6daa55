/*
 * Runs analyze_track on audio files made on the spot with sox and ffmpeg. It checks the estimated
 * reference pitch, the nearest named tuning, the failure messages, and which stretch of a long
 * file is read. FLAC files and files with an unknown or missing extension are probed through the
 * container library, and m4a goes through the asset reader, as the printed and error prefixes
 * show.
 */
#include "local/analyze.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.hpp"

namespace velutone::local {
namespace {

// Runs a shell command that makes a test file; fails the test when it does not work.
void make(const std::string& command) {
    const auto r = test::run_command(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

TEST(AnalyzeTrack, LosslessFileThroughTheContainerLibrary) {
    test::TempDir dir;
    // A 440 Hz tone at -6 dB must come back within 0.2 Hz and match the 440 Hz standard tuning.
    make("sox -n -r 44100 -c 2 " + (dir / "a440.flac").string() + " synth 4 sine 440 gain -6");
    auto result = analyze_track(dir / "a440.flac");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_NEAR(result->kammerton_hz, 440.0, 0.2);
    EXPECT_EQ(result->nearest_tuning, "ISO Standard (440 Hz)");
}

TEST(AnalyzeTrack, FilesWithoutAKnownExtensionAreProbedAnyway) {
    test::TempDir dir;
    // The same 432 Hz tone is written as FLAC with no extension and as WAV under a misleading
    // extension, so both can only be read by probing their contents.
    make("sox -n -r 44100 -c 1 -t flac " + (dir / "track").string() + " synth 3 sine 432");
    make("sox -n -r 44100 -c 1 -t wav " + (dir / "track.xyz").string() + " synth 3 sine 432");
    for (const char* name : {"track", "track.xyz"}) {
        auto result = analyze_track(dir / name);
        ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
        EXPECT_NEAR(result->kammerton_hz, 432.0, 0.3) << name;
    }
}

TEST(AnalyzeTrack, ContainerFailuresArePrintedAndReturned) {
    test::TempDir dir;
    std::ofstream(dir / "junk.flac") << "definitely not audio, just some bytes of text";
    // Standard error is captured while analyzing, so that the printed line can be compared with
    // the returned error: the same text with a prefix and a newline.
    test::CapturedFd err(2);
    auto result = analyze_track(dir / "junk.flac");
    const std::string printed = err.text();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(printed, "[Local] Analyzer failed: " + result.error() + "\n");
}

// The asset reader reads the first ten seconds; the container path the ten around the middle.
// The long files start at 432 Hz and turn to 440 Hz after 30 s, so each path shows which window
// it took.
TEST(AnalyzeTrack, AssetReaderTakesTheStartAndTheContainerPathTheMiddle) {
    test::TempDir dir;
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
    // a.wav is 30 s at 432 Hz and b.wav is 570 s at 440 Hz. Joined, they make 600 s, whose middle,
    // around 300 s, lies in the 440 Hz part, while the first ten seconds lie in the 432 Hz part.
    make("sox -n -r 16000 -c 1 " + a + " synth 30 sine 432 gain -3");
    make("sox -n -r 16000 -c 1 " + b + " synth 570 sine 440 gain -3");
    make("sox " + a + " " + b + " " + (dir / "long.flac").string());
    make("ffmpeg -v error -i " + (dir / "long.flac").string() + " -c:a aac -b:a 64k " +
         (dir / "long.m4a").string());
    // A 3 s m4a is shorter than the ten-second window, so only what exists is collected, and the
    // log shows "Collected 3.".
    make("ffmpeg -v error -i " + a + " -t 3 -c:a aac -b:a 64k " + (dir / "short.m4a").string());

    {
        test::CapturedFd out(1);
        auto m4a = analyze_track(dir / "long.m4a");
        const std::string printed = out.text();
        ASSERT_TRUE(m4a.has_value()) << m4a.error();
        EXPECT_NEAR(m4a->kammerton_hz, 432.0, 0.5);
        EXPECT_NE(printed.find("[Analyzer/Native] Collected 10.0s mono @ 16000Hz\n"),
                  std::string::npos)
            << printed;
    }
    {
        test::CapturedFd out(1);
        auto m4a = analyze_track(dir / "short.m4a");
        const std::string printed = out.text();
        ASSERT_TRUE(m4a.has_value()) << m4a.error();
        EXPECT_NE(printed.find("[Analyzer/Native] Collected 3."), std::string::npos) << printed;
    }
    auto flac = analyze_track(dir / "long.flac");
    ASSERT_TRUE(flac.has_value()) << flac.error();
    EXPECT_NEAR(flac->kammerton_hz, 440.0, 0.3);
}

TEST(AnalyzeTrack, AssetReaderOpeningFailuresPassUnchanged) {
    test::TempDir dir;
    std::ofstream(dir / "broken.m4a") << "not an mp4 container";
    auto result = analyze_track(dir / "broken.m4a");
    ASSERT_FALSE(result.has_value());
    // rfind at position 0 checks that the error starts with the asset reader's open prefix.
    EXPECT_EQ(result.error().rfind("[AVF] Failed to open ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace velutone::local
