#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pitch/analyzer.hpp"
#include "support/process.hpp"

namespace velutone::pitch {
namespace {

// Runs a tool that makes a test file and fails the test when it does not succeed.
void run(const std::string& command) {
    const auto result = test::run_command(command);
    ASSERT_EQ(result.exit_code, 0) << command << ": " << result.output;
}

void sox(const std::string& args) {
    run("sox " + args);
}

class AnalyzeFile : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    test::TempDir dir_;
};

// Ten minutes of FLAC whose middle ten seconds are tuned to 432 Hz and the rest to 445 Hz: only a
// window centred in the track reads "Verdi".
TEST_F(AnalyzeFile, TenMinuteFlacIsAnalysedOverItsMiddle) {
    const auto outer = path("outer.wav");
    const auto middle = path("middle.wav");
    const auto flac = path("ten minutes.flac");
    sox("-n -r 44100 -c 2 -b 16 " + outer + " synth 295 sine 445 gain -6");
    sox("-n -r 44100 -c 2 -b 16 " + middle + " synth 10 sine 432 gain -6");
    sox(outer + " " + middle + " " + outer + " '" + flac + "'");
    const auto result = analyze_file(flac, 10.0);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->nearest_tuning, "Verdi-Stimmung (432 Hz)");
    EXPECT_NEAR(result->kammerton_hz, 432.0, 0.1);
    // 441,000 samples plus at most the rest of the last packet.
    EXPECT_GE(result->n_pitches, 214u);
    EXPECT_LE(result->n_pitches, 216u);
}

// ADTS AAC states no length: the window is the first ten seconds (432 Hz), not the middle (445).
TEST_F(AnalyzeFile, TrackOfUnknownLengthIsAnalysedFromItsStart) {
    const auto aac = path("stream.aac");
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=432:duration=10:sample_rate=44100 "
        "-f lavfi -i sine=frequency=445:duration=30:sample_rate=44100 "
        "-filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a aac -b:a 128k " +
        aac);
    const auto result = analyze_file(aac, 10.0);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->nearest_tuning, "Verdi-Stimmung (432 Hz)");
    EXPECT_GE(result->n_pitches, 214u);
}

TEST_F(AnalyzeFile, ShortFileIsReadFromStartToEnd) {
    const auto wav = path("short.wav");
    sox("-n -r 44100 -c 1 -b 16 " + wav + " synth 3 sine 432 gain -3");
    test::CapturedFd out(1);
    const auto result = analyze_file(wav, 10.0);
    const std::string text = out.text();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->n_pitches, (132'300u - 4096u) / 2048u + 1u);
    EXPECT_EQ(result->nearest_tuning, "Verdi-Stimmung (432 Hz)");
    EXPECT_EQ(text.rfind("[Analyzer] Analyzing 3.0s of audio at 44100 Hz\n", 0), 0u) << text;
}

// The four sample formats that are mixed down, interleaved and planar: a tone on one channel only
// is halved by the mix and still read; channels of opposite sign cancel.
TEST_F(AnalyzeFile, MixesTheFourSampleFormats) {
    struct Case {
        const char* name;
        const char* encoding;
    };
    const Case cases[] = {
        {"s16.wav", "-e signed-integer -b 16"},
        {"s24.wav", "-e signed-integer -b 24"},
        {"s32.wav", "-e signed-integer -b 32"},
        {"f32.wav", "-e floating-point -b 32"},
        {"s16.flac", "-b 16"},
        {"s24.flac", "-b 24"},
    };
    const auto source = path("source16.wav");
    sox("-D -n -r 48000 -c 1 -b 16 " + source + " synth 1 sine 432 gain -1");
    for (const auto& c : cases) {
        const auto file = path(c.name);
        sox("-n -r 48000 -c 2 " + std::string(c.encoding) + " " + file +
            " synth 1 sine 432 sine 0 gain -1 remix 1 0");
        const auto result = analyze_file(file, 10.0);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        EXPECT_NEAR(result->kammerton_hz, 432.0, 0.1) << c.name;

        // The right channel the negative of the left: the channels cancel in the mix. (A 16-bit
        // source keeps the negation exact in every format.)
        sox("-D " + source + " " + std::string(c.encoding) + " " + file + " remix 1 1i");
        const auto cancelled = analyze_file(file, 10.0);
        ASSERT_FALSE(cancelled.has_value()) << c.name;
        EXPECT_EQ(cancelled.error(), "No pitched content detected") << c.name;
    }
}

TEST_F(AnalyzeFile, SkippedSampleFormatsCollectNothing) {
    for (const std::string encoding : {"-e unsigned-integer -b 8", "-e floating-point -b 64"}) {
        const auto file = path("skipped.wav");
        sox("-n -r 44100 -c 1 " + encoding + " " + file + " synth 2 sine 440");
        const auto result = analyze_file(file, 10.0);
        ASSERT_FALSE(result.has_value()) << encoding;
        EXPECT_EQ(result.error(), "Not enough audio data for analysis") << encoding;
    }
}

TEST_F(AnalyzeFile, ZeroLengthWindowReadsNothing) {
    const auto wav = path("tone.wav");
    sox("-n -r 44100 -c 1 -b 16 " + wav + " synth 1 sine 440");
    for (double seconds : {0.0, -5.0, 1e-6}) {
        const auto result = analyze_file(wav, seconds);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Not enough audio data for analysis");
    }
}

TEST_F(AnalyzeFile, SilenceHasNoPitch) {
    const auto wav = path("silence.wav");
    sox("-n -r 44100 -c 2 -b 16 " + wav + " trim 0 2");
    const auto result = analyze_file(wav, 10.0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No pitched content detected");
}

TEST_F(AnalyzeFile, OpenAndProbeFailures) {
    const auto missing = analyze_file(path("missing.flac"), 10.0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Cannot open file: No such file or directory");

    const auto text = path("notes.txt");
    std::ofstream(text) << "not audio at all\n";
    const auto garbage = analyze_file(text, 10.0);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().rfind("Probe error: ", 0), 0u) << garbage.error();

    test::CapturedFd out(1);
    analyze_file(path("missing.flac"), 10.0);
    analyze_file(text, 10.0);
    EXPECT_EQ(out.text(), "");  // failures print nothing
}

TEST_F(AnalyzeFile, TrackAndDecoderFailures) {
    // Matroska with a video track only.
    const auto video = path("video.mkv");
    run("ffmpeg -v error -y -f lavfi -i color=c=black:s=16x16:d=1 -c:v ffv1 " + video);
    const auto no_track = analyze_file(video, 10.0);
    ASSERT_FALSE(no_track.has_value());
    EXPECT_EQ(no_track.error(), "No track");

    // A WAV whose format tag (bytes 20-21) names no known codec.
    const auto unknown = path("unknown.wav");
    sox("-n -r 44100 -c 1 -b 16 " + unknown + " synth 1 sine 440");
    {
        std::fstream file(unknown, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);
        file.write("\x34\x12", 2);
    }
    const auto no_decoder = analyze_file(unknown, 10.0);
    ASSERT_FALSE(no_decoder.has_value());
    EXPECT_EQ(no_decoder.error().rfind("Decoder error: ", 0), 0u) << no_decoder.error();

    // FLAC frames overwritten with noise fail to decode, which fails the whole analysis.
    const auto flac = path("damaged.flac");
    sox("-n -r 44100 -c 1 -b 16 " + flac + " synth 3 sine 440");
    {
        std::fstream file(flac, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::size_t>(file.tellg());
        std::uint32_t noise = 12345;
        for (std::size_t at = 20'000; at + 100 < size; at += 7) {
            noise = noise * 1103515245u + 12345u;
            file.seekp(static_cast<std::streamoff>(at));
            file.put(static_cast<char>(noise >> 24));
        }
    }
    const auto damaged = analyze_file(flac, 10.0);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().rfind("Decode error: ", 0), 0u) << damaged.error();
}

}  // namespace
}  // namespace velutone::pitch
