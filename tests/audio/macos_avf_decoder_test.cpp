/*
 * Tests AVFDecoder: files made with ffmpeg are opened by AVFDecoder::open, which reports rate,
 * channels and an optional duration, and read_chunk then yields interleaved float chunks until it
 * returns nothing and finished is set. The bridge also writes status lines to the system log.
 * SyslogCapture echoes those lines to stderr and captures them, so the tests can assert the exact
 * lines for opening, closing and each failure. Further tests cover paths refused before the bridge
 * is called, the C bridge functions given null arguments, and a pipe of unknown length.
 */
#include "audio/macos_avf_decoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <thread>

#include <fmt/format.h>

#include "platform/avf_bridge.hpp"
#include "support/case_name.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"

namespace velutone::audio {
namespace {

using test::PrintTo;
using test::TempDir;

// Runs the command that creates a test file and fails the test, printing the command and its
// output, on a nonzero exit.
void make_file(const std::string& command) {
    const auto result = test::run_command(command);
    ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
}

// The bridge's system-log lines, copied to stderr (LOG_PERROR) while the object lives.
class SyslogCapture {
  public:
    // err_ starts capturing fd 2 before openlog runs, so every line that syslog echoes to stderr
    // under LOG_PERROR lands in the capture.
    SyslogCapture() : err_(2) { openlog("velutone-test", LOG_PERROR, LOG_USER); }
    ~SyslogCapture() { closelog(); }
    std::string text() {
        // Closes the log before reading, so the capture holds everything written up to this point.
        closelog();
        return err_.text();
    }

  private:
    test::CapturedFd err_;
};

struct ReadCase {
    const char* name;
    const char* file;
    const char* command;  // {} is the output path
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
};

class AvfReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AvfReading, DeliversTheFileAtItsOwnRateAndChannels) {
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / c.file;
    std::string command = c.command;
    // Puts the output path where {} stands; the command must contain it.
    command.replace(command.find("{}"), 2, path);
    make_file(command);

    SyslogCapture log;
    auto decoder = AVFDecoder::open(path);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    EXPECT_EQ(decoder->sample_rate, c.rate);
    EXPECT_EQ(decoder->channels, c.channels);
    ASSERT_TRUE(decoder->duration_ms.has_value());
    // The reported duration must be within 60 ms of the generated length.
    EXPECT_NEAR(double(*decoder->duration_ms), c.seconds * 1000.0, 60.0);
    EXPECT_FALSE(decoder->finished);

    std::vector<float> all;
    std::size_t chunks = 0;
    while (auto chunk = decoder->read_chunk()) {
        // Each chunk must be nonempty and hold whole frames.
        ASSERT_FALSE(chunk->empty());
        ASSERT_EQ(chunk->size() % c.channels, 0u);
        all.insert(all.end(), chunk->begin(), chunk->end());
        ++chunks;
    }
    EXPECT_TRUE(decoder->finished);
    EXPECT_GT(chunks, 10u);  // chunks as decoded, not one block
    // Once the decoder has finished, further reads keep returning nothing.
    EXPECT_FALSE(decoder->read_chunk().has_value());
    // The frame count must be within 3000 frames of seconds times rate.
    EXPECT_NEAR(double(all.size() / c.channels), c.seconds * c.rate, 3000.0);
    for (unsigned ch = 0; ch < c.channels; ++ch) {
        if (c.channels == 6 && ch == 3)
            continue;  // the LFE channel is low-passed
        const auto mono = test::channel(all, c.channels, ch);
        EXPECT_NEAR(test::spectral_peak_hz(mono, c.rate), 440.0, 1.0) << ch;
    }
    const std::string lines = log.text();
    // The Opened line must show the same rate, channel count and duration that the decoder
    // reports.
    EXPECT_NE(lines.find(fmt::format("[AVF] Opened: {}Hz, {}ch, {}ms", c.rate, c.channels,
                                     *decoder->duration_ms)),
              std::string::npos)
        << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Files, AvfReading,
    ::testing::Values(
        ReadCase{"m4a_48k_stereo", "a.m4a",
                 "ffmpeg -v error -f lavfi -i sine=f=440:r=48000:d=2 -ac 2 -c:a aac {}", 48000, 2,
                 2.0},
        ReadCase{"aac_44k_mono", "a.aac",
                 "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=2 -ac 1 -c:a aac -f adts {}",
                 44100, 1, 2.0},
        ReadCase{"m4a_6ch", "a.m4a",
                 "ffmpeg -v error -f lavfi -i sine=f=440:r=48000:d=1 "
                 "-af pan='5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:a aac {}",
                 48000, 6, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AvfOpen, FailuresAndTheirLogLines) {
    TempDir dir;
    const std::string video = dir / "video.m4a";
    make_file("ffmpeg -v error -f lavfi -i testsrc=d=0.2:s=32x32 -c:v mpeg4 -f mp4 " + video);
    const std::string missing = dir / "missing.m4a";
    const std::string junk = dir / "junk.aac";
    make_file("head -c 5000 /dev/zero > " + junk);
    struct Case {
        std::string path;
        std::string log_line;
    };
    // A file name is quoted with its control characters escaped: it cannot end the line.
    const std::string forged = dir / "neu\r\n[Local] Fehler\x1b.m4a";
    const Case cases[] = {
        {video, "[AVF] No audio track in " + video},
        {missing, "[AVF] Cannot create asset for " + missing},
        {junk, "[AVF] Cannot create asset for " + junk},
        {forged, "[AVF] Cannot create asset for " +
                     (dir / "neu\\r\\n[Local] Fehler\\x1b.m4a").string() + "\n"},
    };
    for (const Case& c : cases) {
        SyslogCapture log;
        auto decoder = AVFDecoder::open(c.path);
        const std::string lines = log.text();
        ASSERT_FALSE(decoder.has_value()) << c.path;
        // The returned error quotes the path using fmt's {:?} format, which adds quotes and
        // escapes; the log line names the specific cause.
        EXPECT_EQ(decoder.error(), fmt::format("[AVF] Failed to open {:?}", c.path));
        EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
    }
}

TEST(AvfOpen, PathsThatNeverReachTheReader) {
    SyslogCapture log;
    // A 12-character path with a NUL at index 6, right after /tmp/a, which matches the position
    // given in the error.
    const std::string with_nul("/tmp/a\0b.m4a", 12);
    auto nul = AVFDecoder::open(std::filesystem::path(with_nul));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "[AVF] CString error: nul byte found in provided data at position: 6");
    auto bad = AVFDecoder::open(std::filesystem::path("/tmp/\xff\xfe.m4a"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Path is not valid UTF-8");
    // Neither refusal reaches the bridge, so nothing is logged.
    EXPECT_EQ(log.text(), "");
}

TEST(AvfOpen, QuotedPathIsEscaped) {
    auto decoder = AVFDecoder::open("/nonexistent/say \"hi\".m4a");
    ASSERT_FALSE(decoder.has_value());
    EXPECT_EQ(decoder.error(), R"([AVF] Failed to open "/nonexistent/say \"hi\".m4a")");
}

TEST(AvfClose, ClosingBeforeTheEndLogsClosed) {
    TempDir dir;
    const std::string path = dir / "a.m4a";
    make_file("ffmpeg -v error -f lavfi -i sine=r=44100:d=3 -c:a aac " + path);
    SyslogCapture log;
    {
        auto decoder = AVFDecoder::open(path);
        ASSERT_TRUE(decoder.has_value());
        ASSERT_TRUE(decoder->read_chunk().has_value());
        // After the move, the Closed line must appear exactly once when the scope ends; the second
        // search, starting after the first match, must find nothing.
        AVFDecoder moved = std::move(*decoder);  // the handle moves, it is closed once
        ASSERT_TRUE(moved.read_chunk().has_value());
    }
    const std::string lines = log.text();
    // The default sine source is mono, hence 1ch.
    EXPECT_NE(lines.find("[AVF] Opened: 44100Hz, 1ch, "), std::string::npos) << lines;
    const auto first = lines.find("[AVF] Closed");
    ASSERT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find("[AVF] Closed", first + 1), std::string::npos) << lines;
}

TEST(AvfBridge, NullArgumentsAreHarmless) {
    // The outputs start out nonzero, so the test can show that a null handle clears them: chunk to
    // null and count to 0.
    float* chunk = reinterpret_cast<float*>(0x1);
    std::size_t count = 7;
    EXPECT_EQ(avf_read_chunk(nullptr, &chunk, &count), 0);
    EXPECT_EQ(chunk, nullptr);
    EXPECT_EQ(count, 0u);
    avf_free_chunk(nullptr);
    avf_close(nullptr);
    std::uint32_t rate = 1;
    std::uint16_t channels = 1;
    std::uint64_t duration = 1;
    EXPECT_EQ(avf_open("/nonexistent.m4a", &rate, &channels, &duration), nullptr);
    EXPECT_EQ(rate, 1u);  // written only on success
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(duration, 1u);
}

// A stream whose length cannot be known (here a pipe) has no duration: 0, reported as absent.
TEST(AvfOpen, UnknownDurationIsAbsent) {
    TempDir dir;
    const std::string fifo = dir / "live.aac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // ffmpeg runs on its own thread because opening a FIFO for writing waits until a reader opens
    // it, which AVFDecoder::open does.
    std::thread writer([&] {
        test::run_command(
            "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=1 -c:a aac -f adts -y " + fifo);
    });
    auto decoder = AVFDecoder::open(fifo);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    EXPECT_FALSE(decoder->duration_ms.has_value());
    std::size_t floats = 0;
    while (auto chunk = decoder->read_chunk())
        floats += chunk->size();
    // One second of mono at 44100 Hz is about 44100 floats, give or take 3000.
    EXPECT_NEAR(double(floats), 44100.0, 3000.0);
    writer.join();
}

}  // namespace
}  // namespace velutone::audio
