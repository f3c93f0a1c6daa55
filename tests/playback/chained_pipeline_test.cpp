// The decode pipeline over a chained source whose links change rate and channels, and over a
// link in a format no chain can serve.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "audio/byte_source.hpp"
#include "playback/decode_pipeline.hpp"
#include "support/chained_ogg.hpp"
#include "support/events.hpp"
#include "support/process.hpp"

namespace velutone::playback {
namespace {

// Holds what one run leaves: the pipeline's result, the frames the consumer took, and everything
// printed to standard output meanwhile.
struct Drained {
    std::expected<void, std::string> result;
    std::size_t frames = 0;
    std::string lines;
};

// Runs the pipeline over `file` at an output rate of 48000 Hz while a consumer takes every
// chunk; ends the drain wait as soon as the sender is gone.
Drained run_over(const std::filesystem::path& file, double cents) {
    auto source = audio::FileSource::open(file);
    EXPECT_TRUE(source) << source.error();
    auto opened = audio::probe_and_open(audio::MediaSourceStream(std::move(*source)), "ogg");
    EXPECT_TRUE(opened) << opened.error();
    auto [sender, receiver] = audio::make_chunk_channel();
    auto shared = std::make_shared<PlaybackShared>();
    Drained d;
    // The consumer polls on its own thread and sleeps 1 ms whenever the channel is empty, so
    // chunks keep draining while this thread is blocked in run_decode_pipeline.
    std::thread consumer([&d, &shared, rx = std::move(receiver)]() mutable {
        audio::AudioChunk chunk;
        for (;;) {
            const auto status = rx.try_receive(chunk);
            if (status == audio::ChunkReceiver::Status::disconnected)
                break;
            // Samples are halved to count frames, treating each chunk as stereo.
            if (status == audio::ChunkReceiver::Status::chunk)
                d.frames += chunk.samples.size() / 2;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        shared->stopped.store(true);
    });
    // The decoding label appends the pipeline's note, such as " → 48000Hz" for a resampled link,
    // and the test below counts these lines.
    const PipelineLabels labels{
        "[Test]",
        [](std::uint32_t rate, std::uint16_t channels, std::uint64_t, const std::string& note) {
            return fmt::format("[Test] Decoding: {}Hz, {}ch{}", rate, channels, note);
        }};
    test::CapturedFd out(1);
    d.result =
        run_decode_pipeline(std::move(*opened), {std::move(sender), shared, cents, 48000}, labels);
    consumer.join();
    d.lines = out.text();
    return d;
}

TEST(ChainedPipeline, EveryLinkPlaysForItsOwnDuration) {
    test::TempDir dir;
    const auto file = dir / "chain.ogg";
    test::make_chained_ogg(file, test::format_changing_links());
    // Both the undetuned run and the run at -31.8 cents must give the same frame count and the
    // same lines.
    for (const double cents : {0.0, -31.8}) {
        SCOPED_TRACE(cents);
        const Drained d = run_over(file, cents);
        ASSERT_TRUE(d.result) << d.result.error();
        const double seconds = test::total_seconds(test::format_changing_links());
        // Output is always at 48000 Hz whatever the rate of each link, so the frame count must
        // equal total seconds times 48000, within 1%.
        EXPECT_NEAR(static_cast<double>(d.frames), seconds * 48000, seconds * 48000 * 0.01);
        // Expected: two 44100 Hz stereo decode lines carrying the resample note, each with a
        // resampler line whose ratio 48000/44100 rounds to 1.0884, and one 48000 Hz mono line
        // without a note.
        for (const auto& [line, times] :
             {std::pair{"[Test] Decoding: 44100Hz, 2ch → 48000Hz\n", 2},
              std::pair{"[Test] Decoding: 48000Hz, 1ch\n", 1},
              std::pair{"[Test] Sinc resampler: 44100→48000 Hz (ratio 1.0884)\n", 2},
              std::pair{"[Test] Playback complete\n", 1}})
            EXPECT_EQ(test::occurrences(d.lines, line), times) << line << d.lines;
    }
}

// The Ogg page CRC (polynomial 0x04c11db7, no reflection, initial value 0).
std::uint32_t ogg_crc(std::string_view page) {
    std::uint32_t crc = 0;
    for (unsigned char byte : page) {
        // Each byte enters the top eight bits and is then shifted out bit by bit, with the
        // polynomial xored in whenever the leaving bit is set.
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// Sets the sample rate in the identification header of the `link`-th Vorbis link of `bytes`
// and mends its page's CRC.
void set_link_rate(std::string& bytes, int link, std::uint32_t rate) {
    std::size_t header = 0;
    for (int i = 0; i <= link; ++i) {
        // Each search starts one past the previous hit, so link 1 finds the second identification
        // header.
        header = bytes.find("\x01vorbis", i == 0 ? 0 : header + 1);
        ASSERT_NE(header, std::string::npos);
    }
    // The page that holds the header starts at the last capture pattern before it.
    const std::size_t page = bytes.rfind("OggS", header);
    ASSERT_NE(page, std::string::npos);
    for (int k = 0; k < 4; ++k)  // after "\x01vorbis", the version (4 bytes), the channels (1)
        bytes[header + 12 + k] = static_cast<char>((rate >> (8 * k)) & 0xff);
    // Page size follows the Ogg layout: 27 header bytes, with byte 26 counting the lacing values
    // that follow, plus the sum of those values.
    const std::size_t segments = static_cast<unsigned char>(bytes[page + 26]);
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i)
        size += static_cast<unsigned char>(bytes[page + 27 + i]);
    // The CRC field must read zero while the CRC is computed; the result is then stored there
    // little-endian.
    for (int k = 0; k < 4; ++k)
        bytes[page + 22 + k] = 0;
    const std::uint32_t crc = ogg_crc(std::string_view(bytes).substr(page, size));
    for (int k = 0; k < 4; ++k)
        bytes[page + 22 + k] = static_cast<char>((crc >> (8 * k)) & 0xff);
}

TEST(ChainedPipeline, ALinkInAFormatNoChainServesEndsThePipeline) {
    test::TempDir dir;
    const auto file = dir / "chain.ogg";
    const test::OggLink links[] = {{44100, 2, 440.0, 1.0}, {48000, 1, 440.0, 1.0}};
    test::make_chained_ogg(file, links);
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Only the second link gets 800000 Hz, which is above the 768000 Hz limit named by the
    // expected error.
    set_link_rate(bytes, 1, 800000);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    const Drained d = run_over(file, 0.0);
    // The run fails with the rate error, and no decoding line is printed for the rejected link.
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(), "Unsupported sample rate 800000 Hz (supported: 1000–768000 Hz)");
    EXPECT_EQ(test::occurrences(d.lines, "800000Hz"), 0) << d.lines;
    EXPECT_NEAR(static_cast<double>(d.frames), 48000.0, 48000 * 0.05);  // the first link played
}

}  // namespace
}  // namespace velutone::playback
