#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "support/process.hpp"
#include "support/signal.hpp"

namespace velutone::audio {
namespace {

// Interleaved chain samples of a sine on every channel.
std::vector<std::int32_t> sine(double hz, double rate, std::size_t frames, std::size_t channels,
                               double amplitude = 0.5) {
    std::vector<std::int32_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate);
        for (std::size_t c = 0; c < channels; ++c) {
            out[i * channels + c] = static_cast<std::int32_t>(v * 2147483647.0);
        }
    }
    return out;
}

std::vector<double> channel_of(const std::vector<std::int32_t>& s, std::size_t channels,
                               std::size_t index) {
    std::vector<double> out;
    for (std::size_t i = index; i < s.size(); i += channels)
        out.push_back(s[i] / 2147483647.0);
    return out;
}

// Everything in `x` that is not the best-fitting sine at `hz`, relative to that sine, in dB
// (THD+N). Fits amplitude, phase and offset by least squares.
double residual_db(const std::vector<double>& x, double hz, double rate) {
    double ss = 0, cc = 0, sc = 0, sx = 0, cx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * hz * double(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, sx += s * x[i], cx += c * x[i];
    }
    const double det = ss * cc - sc * sc;
    const double a = (sx * cc - cx * sc) / det, b = (cx * ss - sx * sc) / det;
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double w = 2.0 * std::numbers::pi * hz * double(i) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    return 10.0 * std::log10(noise / signal);
}

std::vector<std::int32_t> convert_all(SincResampler& r, const std::vector<std::int32_t>& in,
                                      std::size_t call_frames) {
    std::vector<std::int32_t> out;
    const std::size_t ch = r.channels();
    for (std::size_t pos = 0; pos < in.size(); pos += call_frames * ch) {
        const std::size_t n = std::min(call_frames * ch, in.size() - pos);
        auto part = r.process(std::span(in).subspan(pos, n));
        out.insert(out.end(), part.begin(), part.end());
    }
    auto tail = r.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// ---- Quality
// ---------------------------------------------------------------------------------------

struct QualityCase {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
    double hz;
    double max_residual_db;  // what the design achieves, with a little margin
};

void PrintTo(const QualityCase& c, std::ostream* os) {
    *os << c.in_rate << "→" << c.out_rate << " Hz, " << c.hz << " Hz tone";
}

class ResamplerQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(ResamplerQuality, KeepsTheToneAndAddsNothingAudible) {
    const QualityCase& c = GetParam();
    SincResampler r(c.in_rate, c.out_rate, 2);
    const auto in = sine(c.hz, c.in_rate, c.in_rate * 2, 2);
    const auto out = convert_all(r, in, 1000);  // calls that do not line up with the chunks

    // Output length: the input plus padding to a whole chunk, times the ratio, less the half
    // filter length that the first chunk holds back.
    const double frames_in = std::ceil(double(c.in_rate * 2) / 1024.0) * 1024.0 - 64.0;
    EXPECT_NEAR(double(out.size() / 2), frames_in * r.ratio(), 2.0);

    for (std::size_t ch : {0u, 1u}) {
        auto x = channel_of(out, 2, ch);
        // The steady middle: skip the filter's start-up and the silence padded at the end.
        const std::size_t skip = c.out_rate / 10;
        std::vector<double> mid(x.begin() + skip, x.begin() + skip + c.out_rate);
        std::vector<float> mid_f(mid.begin(), mid.end());
        EXPECT_NEAR(test::spectral_peak_hz(mid_f, c.out_rate), c.hz, 0.01);
        const double db = residual_db(mid, c.hz, c.out_rate);
        EXPECT_LT(db, c.max_residual_db) << c.in_rate << "→" << c.out_rate;
        RecordProperty("residual_db_ch" + std::to_string(ch), std::to_string(db));
        std::printf("THD+N %u→%u, %.0f Hz: %.1f dB\n", c.in_rate, c.out_rate, c.hz, db);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerQuality,
                         ::testing::Values(QualityCase{44100, 48000, 1000.0, -140.0},
                                           QualityCase{48000, 192000, 1000.0, -175.0},
                                           QualityCase{44100, 192000, 1000.0, -140.0},
                                           QualityCase{96000, 48000, 1000.0, -175.0},
                                           QualityCase{48000, 44100, 10000.0, -104.0}));

// A tone above the lower rate's band must not fold back into it.
TEST(ResamplerQuality, SuppressesAliasesWhenConvertingDown) {
    SincResampler r(96000, 48000, 2);
    const auto in = sine(30000.0, 96000, 96000 * 2, 2);
    const auto out = convert_all(r, in, 4096);
    auto x = channel_of(out, 2, 0);
    double power = 0;
    for (std::size_t i = 4800; i < 4800 + 48000; ++i)
        power += x[i] * x[i];
    const double rms = std::sqrt(power / 48000.0);
    const double db = 20.0 * std::log10(rms / (0.5 / std::sqrt(2.0)));
    std::printf("alias of 30 kHz at 96k→48k: %.1f dB\n", db);
    EXPECT_LT(db, -120.0);
}

// ---- Buffering and edge cases
// ---------------------------------------------------------------------

TEST(SincResampler, ReleasesOutputOnlyForWholeChunks) {
    struct Case {
        const char* name;
        std::vector<std::size_t> calls;  // frames per process call
        std::size_t chunks_released;     // after all calls
        std::size_t buffered;
    };
    const Case cases[] = {
        {"1023 frames", {1023}, 0, 1023},
        {"1023 then 1", {1023, 1}, 1, 0},
        {"2500 frames", {2500}, 2, 452},
        {"exactly 2048", {2048}, 2, 0},
        {"many small calls", {300, 300, 300, 300}, 1, 176},
    };
    for (const Case& c : cases) {
        SincResampler reference(44100, 48000, 2);
        std::vector<std::size_t> per_chunk;
        for (std::size_t i = 0; i < 4; ++i) {
            per_chunk.push_back(reference.process(sine(440, 44100, 1024, 2)).size() / 2);
        }
        SincResampler r(44100, 48000, 2);
        std::size_t total = 0, out = 0;
        for (std::size_t frames : c.calls) {
            out += r.process(sine(440, 44100, frames, 2)).size() / 2;
            total += frames;
        }
        std::size_t expected = 0;
        for (std::size_t i = 0; i < c.chunks_released; ++i)
            expected += per_chunk[i];
        EXPECT_EQ(out, expected) << c.name;
        EXPECT_EQ(r.buffered_frames(), c.buffered) << c.name;
        EXPECT_EQ(total - r.buffered_frames(), c.chunks_released * 1024) << c.name;
    }
    // A chunk after the first gives about 1024 × ratio frames.
    SincResampler r(44100, 48000, 2);
    r.process(sine(440, 44100, 1024, 2));
    EXPECT_NEAR(double(r.process(sine(440, 44100, 1024, 2)).size() / 2), 1024 * 48000.0 / 44100,
                1.0);
}

TEST(SincResampler, DropsATrailingPartialFrame) {
    SincResampler r(44100, 48000, 2);
    auto in = sine(440, 44100, 1024, 2);
    in.push_back(12345);  // 2049 samples
    const auto with_odd = r.process(in);
    SincResampler ref(44100, 48000, 2);
    const auto without = ref.process(std::span(in).first(2048));
    EXPECT_EQ(with_odd, without);
    EXPECT_EQ(r.buffered_frames(), 0u);
}

TEST(SincResampler, Flush) {
    SincResampler r(44100, 48000, 2);
    EXPECT_TRUE(r.flush().empty());
    EXPECT_TRUE(r.flush().empty());

    r.process(sine(440, 44100, 2048, 2));  // past the first chunk
    r.process(sine(440, 44100, 100, 2));
    const auto tail = r.flush();
    EXPECT_NEAR(double(tail.size() / 2), 1024 * r.ratio(), 1.0);
    // The 100 frames (plus the half filter length held back) come first, then silence.
    const std::size_t audio_frames = std::size_t((100 + 64) * r.ratio()) + 4;
    for (std::size_t i = audio_frames * 2 + 128; i < tail.size(); ++i) {
        ASSERT_LT(std::abs(tail[i]), 2) << i;
    }
    EXPECT_EQ(r.buffered_frames(), 0u);
    EXPECT_TRUE(r.flush().empty());
}

TEST(SincResampler, SaturatesSymmetrically) {
    // A full-scale square overshoots after filtering; the output clamps at ±(2^31 − 1).
    SincResampler r(44100, 48000, 1);
    std::vector<std::int32_t> in(4096);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = (i / 50) % 2 ? std::numeric_limits<std::int32_t>::min() : 2147483647;
    }
    const auto out = r.process(in);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -2147483647);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 2147483647);
}

TEST(SincResampler, CreationLineRatioAndCutoff) {
    struct Case {
        std::uint32_t in, out;
        const char* line;
        double cutoff;
    };
    const Case cases[] = {
        {44100, 48000, "[Resampler] Created: 44100→48000 Hz, ratio 1.088435, chunk_size 1024\n",
         0.95},
        {96000, 48000, "[Resampler] Created: 96000→48000 Hz, ratio 0.500000, chunk_size 1024\n",
         0.475},
        {48000, 192000, "[Resampler] Created: 48000→192000 Hz, ratio 4.000000, chunk_size 1024\n",
         0.95},
    };
    for (const Case& c : cases) {
        test::CapturedFd out(1);
        SincResampler r(c.in, c.out, 2);
        EXPECT_EQ(out.text(), c.line);
        EXPECT_DOUBLE_EQ(r.cutoff(), c.cutoff);
    }
}

TEST(SincResampler, SameRateIsTransparentApartFromTheHeldBackFrames) {
    SincResampler r(48000, 48000, 2);
    const auto in = sine(1000, 48000, 4096, 2);
    const auto out = r.process(in);
    ASSERT_EQ(out.size(), (4096 - 64) * 2u);
    // After the onset (the filter smears the sine's abrupt start over half its length).
    for (std::size_t i = 2 * 64; i < out.size(); ++i)
        ASSERT_NEAR(out[i], in[i], 2000) << i;
}

}  // namespace
}  // namespace velutone::audio
