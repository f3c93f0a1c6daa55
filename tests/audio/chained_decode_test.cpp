// Decoding a chained Ogg stream whose links differ in rate and channels, and the converter's
// hand-over from one rate to the next.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/byte_source.hpp"
#include "audio/decoded_format.hpp"
#include "audio/decoder.hpp"
#include "audio/resampler.hpp"
#include "support/chained_ogg.hpp"
#include "support/process.hpp"

namespace velutone::audio {
namespace {

TEST(ChainedDecode, EveryLinkArrivesInItsOwnFormat) {
    test::TempDir dir;
    const auto file = dir / "chain.ogg";
    const auto links = test::format_changing_links();
    test::make_chained_ogg(file, links);
    auto source = FileSource::open(file);
    ASSERT_TRUE(source) << source.error();
    auto opened = probe_and_open(MediaSourceStream(std::move(*source)), "ogg");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->sample_rate, 44100u);
    EXPECT_EQ(opened->channels, 2u);

    struct Seen {
        DecodedFormat format;
        std::size_t frames;
    };
    std::vector<Seen> seen;
    DecodedFormat current{opened->sample_rate, opened->channels};
    for (;;) {
        auto packet = opened->format.next_packet();
        ASSERT_TRUE(packet) << packet.error();
        if (!*packet)
            break;
        auto decoded = opened->decoder.decode(**packet);
        ASSERT_TRUE(decoded) << decoded.error();
        for (auto& run : split_by_format(*decoded, current)) {
            current = run.format;
            auto samples = extract_pcm_samples(run.buffer);
            ASSERT_TRUE(samples) << samples.error();
            if (seen.empty() || !(seen.back().format == run.format))
                seen.push_back({run.format, 0});
            ASSERT_EQ(samples->size() % run.format.channels, 0u);
            seen.back().frames += samples->size() / run.format.channels;
        }
    }
    ASSERT_EQ(seen.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].format.sample_rate, links[i].rate);
        EXPECT_EQ(seen[i].format.channels, links[i].channels);
        EXPECT_NEAR(static_cast<double>(seen[i].frames), links[i].rate * links[i].seconds,
                    links[i].rate * 0.01);
    }
}

// `drain` answers exactly the output that stands for the input received, with its last
// frames still carrying the signal, and nothing of the silence `flush` pads with.
TEST(ChainedDecode, ConverterDrainEndsWhereTheInputEnds) {
    struct Case {
        std::uint32_t in, out;
        std::size_t frames;
    };
    for (const Case& c : {Case{44100, 48000, 2500}, Case{48000, 44100, 1023},
                          Case{384000, 48000, 5000}, Case{44100, 48000, 3072}}) {
        SCOPED_TRACE(testing::Message() << c.in << "→" << c.out << ", " << c.frames);
        SincResampler r(c.in, c.out, 2);
        std::vector<std::int32_t> in(c.frames * 2);
        for (std::size_t i = 0; i < c.frames; ++i)
            in[2 * i] = in[2 * i + 1] = static_cast<std::int32_t>(
                1e9 + 2e8 * std::sin(2.0 * std::numbers::pi * 100.0 * double(i) / c.in));
        auto out = r.process(in);
        const auto rest = r.drain();
        out.insert(out.end(), rest.begin(), rest.end());
        const auto expected =
            static_cast<std::size_t>(std::ceil(double(c.frames) * c.out / double(c.in)));
        EXPECT_NEAR(static_cast<double>(out.size() / 2), static_cast<double>(expected), 1.0);
        ASSERT_GE(out.size(), 8u);
        // The signal never comes near zero, so a padded tail would show as silence: the frame
        // before the last (the last one may stand between the last input frame and the end)
        // still carries it.
        EXPECT_GT(out[out.size() - 4], 2e8);
    }
}

}  // namespace
}  // namespace velutone::audio
