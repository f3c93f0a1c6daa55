// The decode pipeline's refusal of a source that states no sample rate.
#include "playback/decode_pipeline.hpp"

#include <gtest/gtest.h>

#include "audio/byte_source.hpp"
#include "support/process.hpp"

namespace velutone::playback {
namespace {

// Builds a real FLAC with sox, opens and probes it, then sets its rate to 0, so the pipeline gets
// a source that states no rate. The checks below prove the pipeline refused before anything left
// it.
TEST(DecodePipeline, RefusesASourceRateOfZeroBeforeSendingAnything) {
    test::TempDir dir;
    const auto path = dir / "t.flac";
    const auto made =
        test::run_command("sox -n -r 48000 -c 2 -b 16 " + path.string() + " synth 0.5 sine 440");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto file = audio::FileSource::open(path);
    ASSERT_TRUE(file) << file.error();
    auto source = audio::probe_and_open(audio::MediaSourceStream(std::move(*file)), "flac");
    ASSERT_TRUE(source) << source.error();
    source->sample_rate = 0;

    auto [sender, receiver] = audio::make_chunk_channel();
    auto shared = std::make_shared<PlaybackShared>();
    const PipelineLabels labels{"[Test]", [](auto...) { return std::string("decoding"); }};
    // Captures stdout so the test can show the pipeline printed nothing before it failed.
    test::CapturedFd out(1);
    const auto result =
        run_decode_pipeline(std::move(*source), {std::move(sender), shared, 0.0, 48000}, labels);
    EXPECT_EQ(out.text(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Source sample rate is 0");
    // The shared state is left as it was: no duration published and not marked stopped. The
    // receiver finds the channel disconnected with no chunk in it, so nothing was ever sent.
    EXPECT_EQ(shared->duration_ms.load(), 0u);
    EXPECT_FALSE(shared->stopped.load());
    audio::AudioChunk chunk;
    EXPECT_EQ(receiver.try_receive(chunk), audio::ChunkReceiver::Status::disconnected);
}

}  // namespace
}  // namespace velutone::playback
