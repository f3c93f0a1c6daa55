/*
 * Exercises the decoding path end to end. Shell commands (sox, ffmpeg) write real files into a
 * temporary directory, and decode_file or decode_source probes, opens and decodes them into a
 * DecodedSource. That result is checked for rate, channel count, frame count, tone and error text.
 * Lower layers are tested on their own: extract_pcm_samples on hand-built FFmpeg frames,
 * detail::track_params on a bare stream, and probe_and_open with seek_accurate, decoder.reset and
 * decode_rest for seeking. Samples come out as signed 32-bit integers at full scale. Failures
 * appear either in open_error, when probing or opening fails, or in end_error, when decoding stops
 * early.
 */
#include "audio/decoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/audio_fixtures.hpp"
#include "support/case_name.hpp"
#include "support/nested_open_files.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/tcp_listener.hpp"

namespace velutone::audio {
namespace {

using test::decode_file;
using test::DecodedSource;
using test::PrintTo;
using test::TempDir;

// Picks one channel out of interleaved samples by starting at index and stepping by channels, then
// divides by 2^31 so full scale maps to [-1, 1); for example 1073741824 becomes 0.5 and
// -2147483648 becomes -1.0.
std::vector<float> channel_as_float(const std::vector<std::int32_t>& samples, unsigned channels,
                                    unsigned index) {
    std::vector<float> out;
    for (std::size_t i = index; i < samples.size(); i += channels) {
        out.push_back(static_cast<float>(samples[i]) / 2147483648.0f);
    }
    return out;
}

// Runs a shell command that must create a test file; a nonzero exit fails the test and prints the
// command together with its output.
void make_file(const std::string& command) {
    const auto result = test::run_command(command);
    ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
}

// ---- Real files of every supported container and codec ------------------------------------------

struct FormatCase {
    const char* name;
    const char* file;     // name in the temp dir; its extension is the hint
    const char* command;  // {} stands for the output path
    // What the decoded stream must report, and the generated length used to derive the expected
    // frame count.
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
    bool lossless;  // exact frame count and a stated n_frames
};

// Puts the output path where the first {} stands; every command must contain {}, since find would
// otherwise give npos and replace would throw.
std::string fill(const char* command, const std::string& path) {
    std::string s = command;
    s.replace(s.find("{}"), 2, path);
    return s;
}

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormats, DecodesCountsRateChannelsAndTone) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / c.file;
    make_file(fill(c.command, path));
    // The extension with its dot removed is the format hint handed to the decoder.
    const std::string ext = std::filesystem::path(c.file).extension().string().substr(1);
    const DecodedSource d = decode_file(path, ext);
    ASSERT_EQ(d.open_error, "");
    EXPECT_EQ(d.end_error, "");
    EXPECT_EQ(d.sample_rate, c.rate);
    EXPECT_EQ(d.channels, c.channels);
    // Interleaved output must hold whole frames, or the frame count below would not be meaningful.
    ASSERT_EQ(d.samples.size() % c.channels, 0u);
    const auto frames = d.samples.size() / c.channels;
    // Expected frames from duration and rate, e.g. 0.5 s at 96000 Hz gives 48000.
    const auto expected = static_cast<std::size_t>(std::lround(c.seconds * c.rate));
    // Lossless cases must match exactly and must also have stated the same count up front in
    // n_frames.
    if (c.lossless) {
        EXPECT_EQ(frames, expected);
        ASSERT_TRUE(d.n_frames.has_value());
        EXPECT_EQ(*d.n_frames, expected);
    } else {
        // Codec priming and padding: within a few codec frames.
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(expected), 4096.0);
    }
    // Checks the first and the last channel, which are both channel 0 for mono; the tone must peak
    // at 440 Hz within 1 Hz and have an RMS above 0.05, which rules out silence.
    for (unsigned ch : {0u, static_cast<unsigned>(c.channels - 1)}) {
        const auto mono = channel_as_float(d.samples, c.channels, ch);
        EXPECT_NEAR(test::spectral_peak_hz(mono, c.rate), 440.0, 1.0) << "channel " << ch;
        EXPECT_GT(test::rms(mono), 0.05) << "channel " << ch;
    }
}

constexpr const char* kSine = "-f lavfi -i sine=f=440:r=";

// Each case's name becomes its test name; the WAV cases cover 16, 24 and 32-bit integer, float and
// ADPCM, and the others cover FLAC, AIFF, Vorbis, MP3 with and without an ID3v2 tag and cover
// image, AAC in MP4 and ADTS, FLAC in Matroska and Opus in WebM.
INSTANTIATE_TEST_SUITE_P(
    Containers, DecodeFormats,
    ::testing::Values(
        FormatCase{"wav16", "a.wav", "sox -n -r 44100 -c 2 -b 16 {} synth 1 sine 440 gain -3",
                   44100, 2, 1.0, true},
        FormatCase{"wav24_mono", "a.wav", "sox -n -r 48000 -c 1 -b 24 {} synth 1 sine 440 gain -3",
                   48000, 1, 1.0, true},
        FormatCase{"wav32_6ch", "a.wav",
                   "sox -n -r 96000 -c 6 -b 32 -e signed-integer {} synth 0.5 sine 440 gain -3",
                   96000, 6, 0.5, true},
        FormatCase{"wav_float", "a.wav",
                   "sox -n -r 44100 -c 2 -b 32 -e floating-point {} synth 1 sine 440 gain -3",
                   44100, 2, 1.0, true},
        FormatCase{"wav_adpcm", "a.wav",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=22050:d=1 -ac 2 -c:a adpcm_ima_wav {}",
                   22050, 2, 1.0, false},
        FormatCase{"flac16", "a.flac", "sox -n -r 44100 -c 2 -b 16 {} synth 1 sine 440 gain -3",
                   44100, 2, 1.0, true},
        FormatCase{"flac24_6ch", "a.flac", "sox -n -r 48000 -c 6 -b 24 {} synth 1 sine 440 gain -3",
                   48000, 6, 1.0, true},
        FormatCase{"aiff", "a.aiff", "sox -n -r 44100 -c 2 -b 16 {} synth 1 sine 440 gain -3",
                   44100, 2, 1.0, true},
        FormatCase{"ogg_vorbis", "a.ogg", "sox -n -r 44100 -c 2 {} synth 1 sine 440 gain -3", 44100,
                   2, 1.0, false},
        FormatCase{"mp3", "a.mp3",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=1 -ac 2 -c:a libmp3lame {}",
                   44100, 2, 1.0, false},
        FormatCase{"mp3_mono", "a.mp3",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=22050:d=1 -ac 1 -c:a libmp3lame {}",
                   22050, 1, 1.0, false},
        FormatCase{"mp3_id3v2_cover", "a.mp3",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=1 -f lavfi "
                   "-i testsrc=s=400x400:d=1 -map 0:a -map 1:v -frames:v 1 -c:a libmp3lame "
                   "-c:v png -id3v2_version 3 -metadata title=Lied -ac 2 {}",
                   44100, 2, 1.0, false},
        FormatCase{"m4a_aac", "a.m4a",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 -c:a aac {}", 48000, 2,
                   1.0, false},
        FormatCase{"adts_aac", "a.aac",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=1 -ac 2 -c:a aac -f adts {}",
                   44100, 2, 1.0, false},
        FormatCase{"adts_aac_id3v2", "a.aac",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=1 -ac 2 -c:a aac -f adts "
                   "-write_id3v2 1 -metadata title=Lied -metadata artist=Orvenna {}",
                   44100, 2, 1.0, false},
        FormatCase{"matroska_flac", "a.mkv",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=1 -ac 2 -c:a flac {}", 44100,
                   2, 1.0, false},
        FormatCase{"webm_opus", "a.webm",
                   "ffmpeg -v error -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 -c:a libopus {}",
                   48000, 2, 1.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Exact sample values through real decoders
// ---------------------------------------------------

struct ValueCase {
    const char* name;
    // WAV format tag as write_wav takes it: 1 for integer PCM, 3 for IEEE float.
    std::uint16_t format_tag;
    std::uint16_t bits;
    // Raw little-endian sample bytes for the data chunk; expected holds the decoder's 32-bit
    // output for the same samples in the same order.
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> expected;
    const char* transcode;  // ffmpeg options to re-encode the WAV losslessly, or "" for the WAV
    const char* ext;
};

// Builds inputs that show each scaling rule: 16-bit values shift left by 16 (32767 becomes
// 2147418112), 24-bit values shift left by 8 (8388607 becomes 2147483392), 32-bit values pass
// unchanged, and floats scale by 2^31 with clamping, so 1.5 and -2.0 saturate to the integer
// limits, NaN becomes 0 and 0.5 becomes 1073741824.
std::vector<ValueCase> value_cases() {
    const std::vector<std::int16_t> s16 = {-32768, 32767, 1, -1, 0, 12345};
    const std::vector<std::int32_t> s16_out = {-2147483648, 2147418112, 65536,
                                               -65536,      0,          12345 * 65536};
    const std::vector<std::int32_t> s24 = {8388607, -8388608, 1, -1, 0, 4660};
    const std::vector<std::int32_t> s24_out = {2147483392, -2147483648, 256, -256, 0, 4660 * 256};
    const std::vector<std::int32_t> s32 = {2147483647, -2147483648, 1, -1, 0, 123456789};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> f32 = {1.0f, 1.5f, -1.0f, -2.0f, nan, 0.5f};
    const std::vector<std::int32_t> f32_out = {2147483647,  2147483647, -2147483648,
                                               -2147483648, 0,          1073741824};
    using test::le_bytes;
    const auto b16 = le_bytes<std::int16_t>(s16);
    // 24-bit samples are written as the low three bytes of each int32.
    const auto b24 = le_bytes<std::int32_t>(s24, 3);
    // The FLAC and AIFF cases re-encode the same WAV bytes, so each container's decoder must give
    // the same integers as the WAV path.
    return {
        {"wav_s16", 1, 16, b16, s16_out, "", "wav"},
        {"flac_s16", 1, 16, b16, s16_out, "-c:a flac", "flac"},
        {"wav_s24", 1, 24, b24, s24_out, "", "wav"},
        {"flac_s24", 1, 24, b24, s24_out, "-c:a flac", "flac"},
        {"aiff_s24", 1, 24, b24, s24_out, "-c:a pcm_s24be", "aiff"},
        {"wav_s32", 1, 32, le_bytes<std::int32_t>(s32), s32, "", "wav"},
        {"wav_f32", 3, 32, le_bytes<float>(f32), f32_out, "", "wav"},
    };
}

class DecodeValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DecodeValues, FollowTheScalingTable) {
    const ValueCase& c = GetParam();
    TempDir dir;
    const std::string wav = dir / "in.wav";
    // Two channels at 44100 Hz, so each six-sample table is three stereo frames.
    test::write_wav(wav, c.format_tag, c.bits, 2, 44100, c.bytes);
    std::string path = wav;
    // An empty transcode string decodes the WAV itself; otherwise ffmpeg rewrites it into
    // out.<ext> with the given codec options.
    if (*c.transcode != '\0') {
        path = dir / (std::string("out.") + c.ext);
        make_file(std::string("ffmpeg -v error -i ") + wav + " " + c.transcode + " " + path);
    }
    const DecodedSource d = decode_file(path, c.ext);
    ASSERT_EQ(d.open_error, "");
    EXPECT_EQ(d.end_error, "");
    EXPECT_EQ(d.channels, 2);
    // Compares every sample exactly, with no tolerance, so any change in rounding or clamping
    // shows up here.
    EXPECT_EQ(d.samples, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeValues, ::testing::ValuesIn(value_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// 8-bit integer and 64-bit float WAVs still probe and open; they are refused only when samples are
// converted, so the text appears in end_error, not in open_error.
TEST(DecodeValues, UnsupportedSampleFormatsAreRefused) {
    struct Case {
        std::uint16_t tag;
        std::uint16_t bits;
    };
    for (const Case c : {Case{1, 8}, Case{3, 64}}) {
        TempDir dir;
        const std::string wav = dir / "in.wav";
        // The byte values do not matter here because conversion is refused before any of them are
        // used.
        const std::vector<std::uint8_t> bytes(64, 0x40);
        test::write_wav(wav, c.tag, c.bits, 2, 44100, bytes);
        const DecodedSource d = decode_file(wav, "wav");
        ASSERT_EQ(d.open_error, "") << c.bits;
        EXPECT_EQ(d.end_error, "Unsupported sample format") << c.bits;
    }
}

// ---- extract_pcm_samples on hand-built buffers --------------------------------------------------

ffmpeg::FramePtr make_frame(AVSampleFormat fmt, int channels, int frames) {
    auto frame = ffmpeg::make_frame();
    frame->format = fmt;
    frame->nb_samples = frames;
    av_channel_layout_default(&frame->ch_layout, channels);
    // A frame with zero samples gets no buffer, which is how the empty-frame case below is built.
    if (frames > 0) {
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    }
    return frame;
}

// One buffer holds a two-frame S16 planar part and then a one-frame float planar part, three
// channels each. Output interleaves the channels within each frame: S16 1, -1 and 100 become
// 65536, -65536 and 6553600, and -32768 becomes -2147483648. The floats 0.25 and -0.25 become
// ±536870912, and 2.0 clamps to 2147483647.
TEST(ExtractPcm, InterleavesPlanarBuffersFrameByFrame) {
    auto planar = make_frame(AV_SAMPLE_FMT_S16P, 3, 2);
    const std::int16_t planes[3][2] = {{1, 2}, {-1, -2}, {100, -32768}};
    for (int k = 0; k < 3; ++k) {
        // Each plane holds one channel's samples contiguously, so memcpy fills a whole channel at
        // once.
        std::memcpy(planar->extended_data[k], planes[k], sizeof planes[k]);
    }
    std::vector<ffmpeg::FramePtr> parts;
    parts.push_back(std::move(planar));
    auto fltp = make_frame(AV_SAMPLE_FMT_FLTP, 3, 1);
    const float values[3] = {0.25f, -0.25f, 2.0f};
    for (int k = 0; k < 3; ++k)
        reinterpret_cast<float*>(fltp->extended_data[k])[0] = values[k];
    parts.push_back(std::move(fltp));

    const auto samples = extract_pcm_samples(AudioBuffer(std::move(parts)));
    ASSERT_TRUE(samples.has_value());
    const std::vector<std::int32_t> expected = {
        65536, -65536, 6553600, 131072, -131072, -2147483648, 536870912, -536870912, 2147483647};
    EXPECT_EQ(*samples, expected);
}

// Both a buffer with no frames and a frame with zero samples give an empty vector, not an error.
TEST(ExtractPcm, EmptyBuffersGiveNoSamples) {
    EXPECT_EQ(extract_pcm_samples(AudioBuffer()).value(), std::vector<std::int32_t>{});
    std::vector<ffmpeg::FramePtr> parts;
    parts.push_back(make_frame(AV_SAMPLE_FMT_FLT, 2, 0));
    EXPECT_EQ(extract_pcm_samples(AudioBuffer(std::move(parts))).value(),
              std::vector<std::int32_t>{});
}

// Unsigned 8-bit, double and 64-bit integer formats, packed and planar alike, are all rejected
// with the same message.
TEST(ExtractPcm, RefusesEveryOtherSampleFormat) {
    for (AVSampleFormat fmt : {AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_U8P, AV_SAMPLE_FMT_DBL,
                               AV_SAMPLE_FMT_DBLP, AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_S64P}) {
        std::vector<ffmpeg::FramePtr> parts;
        parts.push_back(make_frame(fmt, 2, 4));
        const auto samples = extract_pcm_samples(AudioBuffer(std::move(parts)));
        ASSERT_FALSE(samples.has_value()) << av_get_sample_fmt_name(fmt);
        EXPECT_EQ(samples.error(), "Unsupported sample format");
    }
}

// ---- Track parameters and their defaults --------------------------------------------------------

TEST(TrackParams, DefaultsWhenNothingIsStated) {
    // A freshly created stream states no rate, layout or duration, so track_params falls back to
    // 44100 Hz, two channels and no frame count.
    ffmpeg::FormatContextPtr ctx(avformat_alloc_context());
    AVStream* st = avformat_new_stream(ctx.get(), nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    auto params = detail::track_params(*st, false);
    EXPECT_EQ(params.sample_rate, 44100u);
    EXPECT_EQ(params.channels, 2);
    EXPECT_FALSE(params.n_frames.has_value());

    st->codecpar->sample_rate = 8000;
    av_channel_layout_default(&st->codecpar->ch_layout, 6);
    // A duration of 2500 in a 1/1000 time base is 2.5 s, which at 8000 Hz gives n_frames of 20000.
    st->time_base = AVRational{1, 1000};
    st->duration = 2500;  // ms
    params = detail::track_params(*st, false);
    EXPECT_EQ(params.sample_rate, 8000u);
    EXPECT_EQ(params.channels, 6);
    EXPECT_EQ(params.n_frames, std::optional<std::uint64_t>(20000));
    // A duration guessed from the bit rate is not a stated frame count.
    EXPECT_FALSE(detail::track_params(*st, true).n_frames.has_value());
}

// ---- Byte sources
// --------------------------------------------------------------------------------

TEST(ByteSources, NonSeekableStreamOfUnknownLengthDecodes) {
    TempDir dir;
    const std::string path = dir / "live.ogg";
    make_file("sox -n -r 44100 -c 2 " + path + " synth 2 sine 440 gain -3");
    // The source neither seeks nor reports a length, so probing and decoding have to work strictly
    // forward; 2 s of stereo at 44100 Hz should give about 88200 frames, within 2048.
    auto source = std::make_unique<test::MemorySource>(test::read_bytes(path), /*seekable=*/false,
                                                       /*length_known=*/false);
    const DecodedSource d = test::decode_source(std::move(source), "ogg");
    ASSERT_EQ(d.open_error, "");
    EXPECT_EQ(d.end_error, "");
    EXPECT_EQ(d.sample_rate, 44100u);
    EXPECT_EQ(d.channels, 2);
    EXPECT_NEAR(static_cast<double>(d.samples.size() / 2), 88200.0, 2048.0);
}

TEST(ByteSources, ReadFailureReachesThePacketErrorWithItsOwnText) {
    TempDir dir;
    const std::string path = dir / "a.flac";
    make_file("sox -n -r 44100 -c 2 -b 16 " + path + " synth 3 whitenoise");
    auto source = std::make_unique<test::MemorySource>(test::read_bytes(path));
    // The source fails after 200000 bytes; open_error must stay empty, so the failure falls after
    // probing, and the source's own text must reach end_error behind a packet: prefix while the
    // samples decoded before it are kept.
    source->fail_after(200000, "Stopped");
    const DecodedSource d = test::decode_source(std::move(source), "flac");
    ASSERT_EQ(d.open_error, "");
    EXPECT_EQ(d.end_error, "packet: Stopped");
    EXPECT_GT(d.samples.size(), 0u);
}

TEST(ByteSources, ReadFailureDuringTheProbeIsAProbeFailure) {
    TempDir dir;
    const std::string path = dir / "a.flac";
    make_file("sox -n -r 44100 -c 2 -b 16 " + path + " synth 1 sine 440");
    auto source = std::make_unique<test::MemorySource>(test::read_bytes(path));
    // Failing at the very first byte makes probing fail, and the source's text is appended to the
    // probe message.
    source->fail_after(0, "Stopped");
    const DecodedSource d = test::decode_source(std::move(source), "flac");
    EXPECT_EQ(d.open_error, "Failed to probe format: Stopped");
}

TEST(ByteSources, MissingFileGivesTheSystemsText) {
    // The error is the system's own text for the missing file, with no prefix added.
    auto file = FileSource::open("/nonexistent/velutone.flac");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), "No such file or directory");
}

// ---- Seeking
// -------------------------------------------------------------------------------------

struct SeekCase {
    const char* file;
    const char* command;
    std::uint64_t target_ms;
    std::uint64_t max_gap_frames;  // how far before the target the reader may land
};

// Gives gtest a readable description of each parameter instead of a raw byte dump.
void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.file << " to " << c.target_ms << " ms";
}

class Seeking : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Seeking, LandsAtOrBeforeTheTargetAndDecodesFromThere) {
    const SeekCase& c = GetParam();
    TempDir dir;
    const std::string path = dir / c.file;
    // A rising tone, so that every position has different samples.
    make_file(fill(c.command, path));
    const std::string ext = std::filesystem::path(c.file).extension().string().substr(1);
    // A full decode from the start is the reference that the decode after seeking must match
    // sample for sample.
    const DecodedSource whole = decode_file(path, ext);
    ASSERT_EQ(whole.open_error, "");

    auto file = FileSource::open(path);
    ASSERT_TRUE(file.has_value());
    auto probe = probe_and_open(MediaSourceStream(std::move(*file)), ext);
    ASSERT_TRUE(probe.has_value());
    // Decode a little first, as a playing decode thread would have.
    for (int i = 0; i < 3; ++i) {
        auto packet = probe->format.next_packet();
        ASSERT_TRUE(packet && *packet);
        ASSERT_TRUE(probe->decoder.decode(**packet).has_value());
    }
    const auto seeked = probe->format.seek_accurate(c.target_ms);
    ASSERT_TRUE(seeked.has_value()) << seeked.error();
    // The decoder is reset after the seek, so no state from the packets decoded earlier carries
    // into the new position.
    probe->decoder.reset();
    // required_ts is the target in frames: 2500 ms at 44100 Hz is 110250, and 1234 ms at 48000 Hz
    // is 59232.
    EXPECT_EQ(seeked->required_ts, c.target_ms * probe->sample_rate / 1000);
    EXPECT_LE(seeked->actual_ts, seeked->required_ts);
    // actual_ts is where decoding resumes: at or before the target, but no more than
    // max_gap_frames before it.
    EXPECT_LE(seeked->required_ts - seeked->actual_ts, c.max_gap_frames);

    DecodedSource rest;
    test::decode_rest(*probe, rest);
    EXPECT_EQ(rest.end_error, "");
    // The decode after the seek must equal the tail of the full decode from frame actual_ts, which
    // ties actual_ts to the true position.
    const std::size_t offset = seeked->actual_ts * probe->channels;
    ASSERT_EQ(rest.samples.size(), whole.samples.size() - offset);
    EXPECT_TRUE(std::equal(rest.samples.begin(), rest.samples.end(),
                           whole.samples.begin() + static_cast<std::ptrdiff_t>(offset)));
}

INSTANTIATE_TEST_SUITE_P(
    Containers, Seeking,
    ::testing::Values(
        SeekCase{"a.flac", "sox -n -r 44100 -c 2 -b 16 {} synth 4 sine 200-2000", 2500, 4608},
        SeekCase{"a.wav", "sox -n -r 48000 -c 1 -b 24 {} synth 4 sine 200-2000", 1234, 4096}),
    [](const auto& info) {
        return std::filesystem::path(info.param.file).extension().string().substr(1);
    });

// Any target is taken: past the end of a track, up to the largest unsigned 64-bit value, the
// reader lands at the end of the data and nothing further is decoded. The Matroska file's
// timestamps start below zero, where the target plus the start time once overflowed.
TEST(Seeking, TargetsPastTheEndLandAtTheEnd) {
    struct Case {
        const char* file;
        const char* command;
    };
    // Six containers, each 2 s at 44100 Hz; the Matroska case shifts its timestamps by -1 s and
    // keeps them negative.
    const Case cases[] = {
        {"early.mkv",
         "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=2 -c:a flac -output_ts_offset -1 "
         "-avoid_negative_ts disabled {}"},
        {"a.flac", "sox -n -r 44100 -c 2 -b 16 {} synth 2 sine 440"},
        {"a.wav", "sox -n -r 44100 -c 1 -b 16 {} synth 2 sine 440"},
        {"a.ogg", "sox -n -r 44100 -c 2 {} synth 2 sine 440"},
        {"a.mp3", "sox -n -r 44100 -c 2 {} synth 2 sine 440"},
        {"a.m4a", "ffmpeg -v error -f lavfi -i sine=f=440:r=44100:d=2 -c:a aac {}"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / c.file;
        make_file(fill(c.command, path));
        const std::string ext = std::filesystem::path(c.file).extension().string().substr(1);
        // 2500 ms lies just past the 2 s track, while 2^62 ms and the largest uint64 value test
        // how very large targets are converted.
        for (const std::uint64_t target : {std::uint64_t{2500}, std::uint64_t{1} << 62,
                                           std::numeric_limits<std::uint64_t>::max()}) {
            SCOPED_TRACE(fmt::format("{} to {} ms", c.file, target));
            auto file = FileSource::open(path);
            ASSERT_TRUE(file.has_value());
            auto probe = probe_and_open(MediaSourceStream(std::move(*file)), ext);
            ASSERT_TRUE(probe.has_value()) << probe.error();
            const auto seeked = probe->format.seek_accurate(target);
            ASSERT_TRUE(seeked.has_value()) << seeked.error();
            // Every target lands within 4608 frames of the 88200-frame end; the next packet
            // request then succeeds but carries no packet, which marks the end of the stream.
            EXPECT_NEAR(static_cast<double>(seeked->actual_ts), 2.0 * 44100, 4608.0);
            EXPECT_LE(seeked->actual_ts, seeked->required_ts);
            auto next = probe->format.next_packet();
            ASSERT_TRUE(next.has_value()) << next.error();
            EXPECT_FALSE(next->has_value());
        }
    }
}

TEST(Seeking, FailsOnASourceThatCannotSeek) {
    TempDir dir;
    const std::string path = dir / "a.ogg";
    make_file("sox -n -r 44100 -c 2 " + path + " synth 2 sine 440");
    auto source = std::make_unique<test::MemorySource>(test::read_bytes(path), false, false);
    auto probe = probe_and_open(MediaSourceStream(std::move(source)), "ogg");
    ASSERT_TRUE(probe.has_value());
    // The non-seekable stream refuses the seek, yet decoding continues from where probing left off
    // and must yield more than 44100 samples.
    EXPECT_FALSE(probe->format.seek_accurate(1000).has_value());
    // The reader stays usable after a refused seek.
    DecodedSource rest;
    test::decode_rest(*probe, rest);
    EXPECT_EQ(rest.end_error, "");
    EXPECT_GT(rest.samples.size(), 44100u);
}

// ---- Sources that do not open
// --------------------------------------------------------------------

TEST(ProbeFailures, SourcesThatAreNotAudio) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* command;  // "" leaves the file as written below
        const char* expected_prefix;
    };
    {
        // The temporary stream leaves empty.flac at zero bytes; junk.flac gets 20000 bytes from a
        // fixed-seed linear congruential sequence, taking the top byte of each step, so its
        // content is the same on every run.
        std::ofstream(dir / "empty.flac");
        std::ofstream junk(dir / "junk.flac", std::ios::binary);
        std::uint32_t x = 12345;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1664525u + 1013904223u;
            junk.put(static_cast<char>(x >> 24));
        }
    }
    // The video-only Matroska file probes successfully but has no audio stream, so it fails with
    // its own message rather than a probe failure.
    const Case cases[] = {
        {"empty.flac", "", "Failed to probe format: "},
        {"junk.flac", "", "Failed to probe format: "},
        {"video.mkv", "ffmpeg -v error -f lavfi -i testsrc=d=0.2:s=32x32 -c:v ffv1 {}",
         "No audio track found"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.file;
        if (*c.command != '\0')
            make_file(fill(c.command, path));
        const std::string ext = std::filesystem::path(c.file).extension().string().substr(1);
        const DecodedSource d = decode_file(path, ext);
        // Only the prefix is fixed; the rest of a probe message comes from the library.
        EXPECT_TRUE(d.open_error.starts_with(c.expected_prefix)) << c.file << ": " << d.open_error;
        EXPECT_GT(d.open_error.size(), std::string_view(c.expected_prefix).size() - 1) << c.file;
    }
}

// Bytes that list further addresses (a playlist, a concatenation script), whatever the file is
// called and whether it is read from a file or a stream: refused at the probe, and nothing is
// opened on their account.
TEST(ProbeFailures, PlaylistsAndScriptsOpenNothing) {
    using namespace std::chrono_literals;
    // The nested files point at this loopback listener's port, so any attempt to follow them would
    // show up as a connection.
    test::LoopbackListener listener;
    TempDir dir;
    // Each container's text is written under three audio file names and also fed as a non-seekable
    // stream hinted as ogg; both routes must be refused with the container named.
    for (const auto& f : test::nested_open_files(listener.port())) {
        for (const char* name : {"evil.flac", "evil.wav", "evil.ogg"}) {
            SCOPED_TRACE(f.container + " as " + name);
            const std::string path = dir / name;
            std::ofstream(path, std::ios::binary) << f.text;
            const std::string ext = std::filesystem::path(name).extension().string().substr(1);
            const std::string refusal =
                "Failed to probe format: unsupported container (" + f.container + ")";
            EXPECT_EQ(decode_file(path, ext).open_error, refusal);
            auto stream =
                std::make_unique<test::MemorySource>(test::read_bytes(path), false, false);
            EXPECT_EQ(test::decode_source(std::move(stream), "ogg").open_error, refusal);
        }
    }
    // No connection within 300 ms after all the cases means that nothing was fetched.
    EXPECT_FALSE(listener.connected(300ms));
}

// Stated formats the chains cannot serve are refused at the probe, naming the cause: a WAV
// header at 1 Hz once made the rate converter allocate gigabytes per chunk.
TEST(ProbeFailures, SampleRatesOutsideTheServedBounds) {
    struct Case {
        std::uint32_t rate;
        bool opens;
    };
    // The served range is 1000 to 768000 Hz inclusive: both bounds open, while 999 and 768001 are
    // refused.
    const Case cases[] = {{1, false},     {10, false},     {999, false},    {1000, true},
                          {768000, true}, {768001, false}, {4000000, false}};
    TempDir dir;
    // 4000 zero bytes of mono 16-bit audio are 2000 samples, which an accepted file must return in
    // full.
    const std::vector<std::uint8_t> silence(4000, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string path = dir / "a.wav";
        test::write_wav(path, 1, 16, 1, c.rate, silence);
        const DecodedSource d = decode_file(path, "wav");
        if (c.opens) {
            EXPECT_EQ(d.open_error, "");
            EXPECT_EQ(d.sample_rate, c.rate);
            EXPECT_EQ(d.samples.size(), silence.size() / 2);
        } else {
            EXPECT_EQ(d.open_error, fmt::format("Unsupported sample rate {} Hz (supported: "
                                                "1000–768000 Hz)",
                                                c.rate));
        }
    }
}

TEST(ProbeFailures, UnknownCodecHasNoDecoder) {
    TempDir dir;
    const std::string path = dir / "a.mkv";
    make_file("ffmpeg -v error -f lavfi -i sine=d=0.2 -c:a pcm_s16le " + path);
    auto bytes = test::read_bytes(path);
    // The Matroska codec ID for little-endian integer PCM is overwritten in place with an unknown
    // ID of the same length, so the container still parses and only decoder creation fails.
    const std::string id = "A_PCM/INT/LIT";
    auto at = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
    ASSERT_NE(at, bytes.end());
    std::copy_n("A_XYZ/INT/LIT", id.size(), at);
    const DecodedSource d =
        test::decode_source(std::make_unique<test::MemorySource>(std::move(bytes)), "mkv");
    EXPECT_TRUE(d.open_error.starts_with("Failed to create decoder: ")) << d.open_error;
}

TEST(ProbeFailures, TruncatedFlacDecodesWhatIsThereAndEnds) {
    TempDir dir;
    const std::string path = dir / "a.flac";
    make_file("sox -n -r 44100 -c 2 -b 16 " + path + " synth 3 whitenoise");
    auto bytes = test::read_bytes(path);
    bytes.resize(bytes.size() / 2 + 333);  // cut in the middle of a frame
    const DecodedSource d =
        test::decode_source(std::make_unique<test::MemorySource>(std::move(bytes)), "flac");
    ASSERT_EQ(d.open_error, "");
    // Either a clean end or a decode error; never more audio than was there.
    EXPECT_GT(d.samples.size(), 44100u * 2);
    // 3 s of stereo is 264600 samples; more than 88200 shows that decoding got well past the
    // start.
    EXPECT_LT(d.samples.size(), 3u * 44100 * 2);
    // n_frames comes from the FLAC header, which still states the full 132300 frames even though
    // only about half the data is present.
    EXPECT_EQ(d.n_frames, std::optional<std::uint64_t>(3 * 44100));
}

// Damage in the middle of a stream: decoding either resynchronises or ends with the codec's
// message; it never runs past the data or crashes (run under the sanitizers).
TEST(ProbeFailures, DamagedStreamsEndCleanly) {
    TempDir dir;
    for (const char* file : {"a.flac", "a.mp3", "a.ogg"}) {
        const std::string path = dir / file;
        make_file(std::string("sox -n -r 44100 -c 2 ") + path + " synth 3 pinknoise gain -6");
        auto bytes = test::read_bytes(path);
        std::uint32_t x = 777;
        // Overwrites 3000 bytes starting one third of the way into the file with a fixed
        // pseudo-random sequence, so intact audio comes before the damage.
        for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3000; ++i) {
            x = x * 1664525u + 1013904223u;
            bytes[i] = static_cast<std::uint8_t>(x >> 24);
        }
        const std::string ext = std::filesystem::path(file).extension().string().substr(1);
        const DecodedSource d =
            test::decode_source(std::make_unique<test::MemorySource>(std::move(bytes)), ext);
        ASSERT_EQ(d.open_error, "") << file;
        EXPECT_GT(d.samples.size(), 44100u) << file;  // the audio before the damage
        EXPECT_LT(d.samples.size(), 4u * 44100 * 2) << file;
        if (!d.end_error.empty()) {
            EXPECT_TRUE(d.end_error.starts_with("decode: ")) << file << ": " << d.end_error;
            // The decode: prefix is 8 characters, so a size above 8 requires a nonempty codec
            // message after it.
            EXPECT_GT(d.end_error.size(), 8u) << file;
        }
    }
}

}  // namespace
}  // namespace velutone::audio
