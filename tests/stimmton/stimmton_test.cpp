// The tone generator against the tone it must make, chunk by chunk, and the session over a
// driven device.
#include "stimmton.hpp"
#include "platform/driven_audio_device.hpp"
#include "platform/scripted_hw_properties.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>

namespace velutone::stimmton {
namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;
using audio::ChunkReceiver;

// The frames the generator must send when it sees the stop flag after `fade_start` frames
// (nullopt: never), independently of how it is written: the gain is tested fade-in first.
std::vector<std::int32_t> reference(double hz, std::uint32_t rate, std::size_t frames,
                                    std::optional<std::uint64_t> fade_start) {
    const double two_pi = 2.0 * std::numbers::pi;
    const double step = hz * two_pi / rate;
    // The fade is 5% of the rate, so 2400 frames at 48000 Hz, 2205 at 44100 Hz and 9600 at 192000
    // Hz; these are the figures the cases below use.
    const auto fade = static_cast<std::uint64_t>(0.05 * rate);
    std::vector<std::int32_t> out;
    double phase = 0.0;
    for (std::uint64_t n = 0; n < frames; ++n) {
        double gain = 1.0;
        bool last = false;
        // The fade-in is checked before the stop, so a stop inside the fade-in changes nothing
        // until frame `fade`. From there the gain is whatever the fade-out has reached. Example:
        // with fade_start 1024, frame 2400 gets 1 - 1376/2400.
        if (n < fade)
            gain = static_cast<double>(n) / static_cast<double>(fade);
        else if (fade_start && n >= *fade_start) {
            const std::uint64_t k = n - *fade_start;
            // The fade-out takes `fade` ramp frames and then one zero frame, which is also the
            // last. At 48000 Hz that is 2401 frames from fade_start, which is why the tests
            // subtract 2401.
            if (k < fade)
                gain = 1.0 - static_cast<double>(k) / static_cast<double>(fade);
            else
                gain = 0.0, last = true;
        }
        // to_sample truncates toward zero, saturates, and maps NaN to 0, as its own test below
        // shows.
        out.push_back(to_sample(std::sin(phase) * gain * 2147483647.0));
        phase += step;
        // The phase wraps only once it goes past 2π, so for a negative frequency it never wraps.
        if (phase > two_pi)
            phase -= two_pi;
        if (last)
            break;
    }
    return out;
}

// A generator thread on a channel whose receiving end the test holds.
struct Generator {
    // `capacity` counts chunks in the channel. When `stopped` is true, the flag is set before the
    // thread starts, so the first stop check already sees it.
    Generator(double hz, std::uint32_t rate, std::size_t capacity = 8, bool stopped = false) {
        auto [tx, rx] = audio::make_chunk_channel(capacity);
        receiver.emplace(std::move(rx));
        stop->store(stopped);
        // The thread gets the sending end and shares the flag. The receiver is kept in an optional
        // so the destructor can drop it before the join.
        thread = std::thread(run_generator, std::move(tx), stop, hz, rate);
    }
    ~Generator() {
        receiver.reset();  // a blocked send fails: the thread ends
        if (thread.joinable())
            thread.join();
    }
    // The next chunk, waiting for it; nullopt once the generator has ended.
    std::optional<AudioChunk> next() {
        AudioChunk chunk;
        for (;;) {
            // This polls every 100 µs. An empty channel keeps the loop going, and disconnection
            // means the generator has released its sender.
            const auto status = receiver->try_receive(chunk);
            if (status == ChunkReceiver::Status::chunk)
                return chunk;
            if (status == ChunkReceiver::Status::disconnected)
                return std::nullopt;
            std::this_thread::sleep_for(100us);
        }
    }
    audio::output::Flag stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<ChunkReceiver> receiver;
    std::thread thread;
};

// Splits stereo chunks into one channel, checking that both channels carry the same value.
void append_mono(const AudioChunk& chunk, std::vector<std::int32_t>& mono) {
    // A failed ASSERT returns from this function only, so the rest of that chunk is not appended
    // and drain goes on.
    ASSERT_EQ(chunk.channels, 2);
    ASSERT_EQ(chunk.samples.size() % 2, 0u);
    for (std::size_t i = 0; i < chunk.samples.size(); i += 2) {
        ASSERT_EQ(chunk.samples[i], chunk.samples[i + 1]) << "frame " << mono.size();
        mono.push_back(chunk.samples[i]);
    }
}

struct Drained {
    std::vector<std::int32_t> mono;
    // Frames per chunk, counted as samples / 2 because the chunks are stereo.
    std::vector<std::size_t> chunk_frames;
};

// `max_chunks` limits reading from a generator that never stops. Without a stop, the loop ends
// only on that limit.
Drained drain(Generator& g, std::size_t max_chunks = 100000) {
    Drained d;
    while (d.chunk_frames.size() < max_chunks) {
        auto chunk = g.next();
        if (!chunk)
            break;
        d.chunk_frames.push_back(chunk->samples.size() / 2);
        append_mono(*chunk, d.mono);
    }
    return d;
}

TEST(StimmtonGenerator, RampsUpLinearlyFromZeroThenPlaysAtFullScale) {
    struct Case {
        double hz;
        std::uint32_t rate;
        std::size_t fade;
    };
    for (const Case c : {Case{440, 48000, 2400}, Case{440, 44100, 2205}, Case{432, 192000, 9600}}) {
        std::string out;
        Drained d;
        {
            test::CapturedFd capture(1);
            Generator g(c.hz, c.rate);
            // With 512-frame chunks, fade/512 + 4 covers the fade-in and some full-level frames.
            // At 48000 Hz: 4 + 4 = 8 chunks = 4096 frames.
            d = drain(g, c.fade / 512 + 4);
            out = capture.text();
        }
        for (const auto frames : d.chunk_frames)
            EXPECT_EQ(frames, kChunkFrames);
        EXPECT_EQ(d.mono, reference(c.hz, c.rate, d.mono.size(), std::nullopt)) << c.rate;
        EXPECT_EQ(d.mono.at(0), 0);
        // The last of fade/2 + 1 model frames is frame fade/2, where the gain is 0.5.
        const auto at_half = reference(c.hz, c.rate, c.fade / 2 + 1, std::nullopt).back();
        EXPECT_EQ(d.mono.at(c.fade / 2), at_half);
        // The Generator is destroyed inside the capture scope, so any output from its failed send
        // would be captured here.
        EXPECT_EQ(out, "") << "a failed send ends the generator silently";
    }
}

TEST(StimmtonGenerator, AStopWhileSteadyQueuesTheChunkThenFadesOutOverFiveChunks) {
    std::string out;
    Drained d;
    {
        test::CapturedFd capture(1);
        Generator g(440, 48000);
        // After 20 chunks are drained, the generator refills the 8 free places in the channel and
        // blocks on one more.
        d = drain(g, 20);
        std::this_thread::sleep_for(200ms);  // the generator is now blocked on a full channel
        g.stop->store(true);
        Drained rest = drain(g);
        d.mono.insert(d.mono.end(), rest.mono.begin(), rest.mono.end());
        d.chunk_frames.insert(d.chunk_frames.end(), rest.chunk_frames.begin(),
                              rest.chunk_frames.end());
        out = capture.text();
    }
    ASSERT_GE(d.chunk_frames.size(), 25u);
    const std::vector<std::size_t> fade_chunks(d.chunk_frames.end() - 5, d.chunk_frames.end());
    // 2401 fade-out frames split as 4 × 512 + 353.
    EXPECT_EQ(fade_chunks, (std::vector<std::size_t>{512, 512, 512, 512, 353}));
    const std::uint64_t fade_start = d.mono.size() - 2401;
    EXPECT_EQ(fade_start % 512, 0u);
    // 20 drained + 8 queued + 1 in flight = 29 chunks of steady tone before the fade.
    EXPECT_GE(fade_start, 29u * 512) << "the 8 queued chunks and the one in flight play first";
    EXPECT_EQ(d.mono, reference(440, 48000, d.mono.size(), fade_start));
    EXPECT_EQ(d.mono.back(), 0);
    EXPECT_EQ(out, "[Stimmton] Fade-out complete\n");
}

TEST(StimmtonGenerator, AStopDuringTheFadeInLetsTheFadeInFinishAtTheFallingLevel) {
    Drained d;
    {
        test::CapturedFd capture(1);
        // With room for one chunk, chunk 0 sits in the channel while the send of chunk 1 blocks.
        Generator g(440, 48000, 1);  // one chunk of room: the generator waits on the second
        std::this_thread::sleep_for(200ms);
        g.stop->store(true);
        d = drain(g);
        EXPECT_EQ(capture.text(), "[Stimmton] Fade-out complete\n");
    }
    const std::uint64_t fade_start = d.mono.size() - 2401;
    EXPECT_EQ(fade_start, 1024u) << "seen after the second chunk was queued";
    EXPECT_EQ(d.mono, reference(440, 48000, d.mono.size(), fade_start));
    // At the end of the fade-in the level drops to where the fade-out has got to by then.
    const double two_pi = 2.0 * std::numbers::pi;
    // The phase comes from fmod rather than from a running sum, so the tolerance of 1e-9 of full
    // scale allows for the rounding difference.
    double phase = std::fmod(2400 * (440 * two_pi / 48000), two_pi);
    // 1 - 1376/2400 ≈ 0.427, which is the fade-out level 1376 frames after its start at 1024.
    const double gain = 1.0 - (2400.0 - 1024.0) / 2400.0;
    EXPECT_NEAR(d.mono.at(2400), std::sin(phase) * gain * 2147483647.0, 2147483647.0 * 1e-9);
}

TEST(StimmtonGenerator, StoppedBeforeItStartsPlaysTheFadeInAndOneZeroFrame) {
    Drained d;
    {
        test::CapturedFd capture(1);
        Generator g(440, 48000, 8, true);
        d = drain(g);
        EXPECT_EQ(capture.text(), "[Stimmton] Fade-out complete\n");
    }
    EXPECT_EQ(d.chunk_frames, (std::vector<std::size_t>{512, 512, 512, 512, 353}));
    // With fade_start 0 the fade-in runs its whole length; frame 2400 is past the fade-out and is
    // the zero frame.
    EXPECT_EQ(d.mono, reference(440, 48000, 2401, 0));
    EXPECT_EQ(d.mono.back(), 0);
}

TEST(StimmtonGenerator, AcceptsAnyFrequencyWithoutFault) {
    struct Case {
        double hz;
        bool silent;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Frequency 0 gives a step of 0, and sin(0) = 0. 1e308 × 2π overflows to infinity, so, as with
    // NaN and infinity, the model's phase turns non-finite and every sample becomes 0. For -440
    // the phase runs backwards.
    for (const Case c : {Case{0, true}, Case{nan, true}, Case{inf, true}, Case{1e308, true},
                         Case{-440, false}, Case{30000, false}}) {
        Generator g(c.hz, 48000);
        const Drained d = drain(g, 12);
        // Twelve 512-frame chunks.
        ASSERT_EQ(d.mono.size(), 12u * 512) << c.hz;
        if (c.silent) {
            EXPECT_EQ(d.mono, std::vector<std::int32_t>(d.mono.size(), 0)) << c.hz;
        } else {
            EXPECT_EQ(d.mono, reference(c.hz, 48000, d.mono.size(), std::nullopt)) << c.hz;
            EXPECT_NE(d.mono, std::vector<std::int32_t>(d.mono.size(), 0)) << c.hz;
        }
    }
}

TEST(StimmtonSample, TruncatesTowardZeroAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, std::int32_t> cases[] = {
        {0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483647.0, 2147483647},
        {3e9, 2147483647},
        {-2147483648.0, std::numeric_limits<std::int32_t>::min()},
        {-3e9, std::numeric_limits<std::int32_t>::min()},
        {nan, 0},
        {std::numeric_limits<double>::infinity(), 2147483647},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(to_sample(in), out) << in;
}

// A session over a driven device and a scripted rate; `pump` renders like a device would.
struct DrivenSession {
    explicit DrivenSession(std::uint32_t rate) {
        // Nominal rate and the only range are both `rate`, so negotiation has that single rate to
        // choose.
        hw.nominal = {0, static_cast<double>(rate)};
        hw.ranges = {{static_cast<double>(rate), static_cast<double>(rate)}};
    }
    void pump(std::shared_ptr<platform::DrivenStream> stream) {
        pumper = std::thread([this, stream] {
            // The loop runs until render returns nothing. The buffers are interleaved stereo,
            // which is why the check below reads every second value.
            while (auto buffer = stream->render(1024)) {
                played.insert(played.end(), buffer->begin(), buffer->end());
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    // The join in the destructor covers early ASSERT returns, which skip the explicit join.
    ~DrivenSession() {
        if (pumper.joinable())
            pumper.join();
    }
    platform::ScriptedHardwareProperties hw;
    std::shared_ptr<platform::DrivenAudioHost> host = std::make_shared<platform::DrivenAudioHost>();
    std::vector<float> played;
    std::thread pumper;
};

TEST(StimmtonSession, StartsAtTheNegotiatedRateAndStopsAfterItsFadeOut) {
    DrivenSession s(44100);
    std::string out;
    std::shared_ptr<platform::DrivenStream> stream;
    {
        test::CapturedFd capture(1);
        auto session = play_stimmton(440, s.hw, s.host);
        ASSERT_TRUE(session.has_value()) << session.error();
        stream = s.host->wait_for_stream(5s);
        ASSERT_TRUE(stream);
        s.pump(stream);
        std::this_thread::sleep_for(100ms);
        session->stop();
        // The wait for release bounds the stop. Without it, the capture could end before "Stopped"
        // is printed.
        ASSERT_TRUE(stream->wait_released(2s));
        out = capture.text();
    }
    EXPECT_EQ(stream->config().sample_rate, 44100u);
    const auto a4 = out.find("[Stimmton] A4 = 440.00 Hz\n");
    const auto audio = out.find("[Stimmton] Audio: 44 kHz, device\n");
    const auto faded = out.find("[Stimmton] Fade-out complete\n");
    const auto stopped = out.find("[Stimmton] Stopped\n");
    ASSERT_NE(a4, std::string::npos) << out;
    ASSERT_NE(audio, std::string::npos) << out;
    ASSERT_NE(faded, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(a4, audio);
    EXPECT_LT(faded, stopped);
    // `played` is written by the pumper without a lock, so it is read only after the join.
    s.pumper.join();
    // The pump renders faster than real time, so a busy machine may leave it buffers of
    // silence between chunks; the tone's own samples must come in order and unchanged.
    std::vector<float> heard, expected;
    // This keeps the left channel and drops zeros. That removes the silence buffers and also the
    // model's zero first frame, which is removed from `expected` too.
    for (std::size_t i = 0; i < s.played.size(); i += 2)
        if (s.played[i] != 0.0f)
            heard.push_back(s.played[i]);
    // Only the 2205 fade-in frames are compared; 0x1p-31 scales an int32 sample to a float in [-1,
    // 1).
    for (const std::int32_t v : reference(440, 44100, 2205, std::nullopt))
        if (v != 0)
            expected.push_back(static_cast<float>(v) * 0x1p-31f);
    ASSERT_GE(heard.size(), expected.size());
    // Anything heard beyond the fade-in is cut off before the comparison.
    heard.resize(expected.size());
    EXPECT_EQ(heard, expected);
}

// The device never renders: the channel stays full and the generator blocked in its send.
TEST(StimmtonSession, EndsAlsoWhenTheDeviceNoLongerTakesChunks) {
    struct Case {
        bool stop;  // else the session is dropped
        bool prints_stopped;
    };
    // The first case stops explicitly and expects "Stopped"; the second drops the session and
    // expects no output from it.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        DrivenSession s(48000);
        std::string out;
        {
            test::CapturedFd capture(1);
            auto session = play_stimmton(440, s.hw, s.host);
            ASSERT_TRUE(session.has_value());
            auto stream = s.host->wait_for_stream(5s);
            ASSERT_TRUE(stream);
            std::this_thread::sleep_for(300ms);  // the generator fills the channel meanwhile
            if (c.stop)
                session->stop();  // returns although the fade-out cannot be queued
            else
                session = std::unexpected(std::string("dropped"));  // does not wait
            // The stream must be released in both cases even though its channel is never drained.
            EXPECT_TRUE(stream->wait_released(2s));
            out = capture.text();
        }
        EXPECT_EQ(out.find("[Stimmton] Stopped\n") != std::string::npos, c.prints_stopped) << out;
        // No chunk is ever consumed, so the fade-out never reaches its end and does not report it.
        EXPECT_EQ(out.find("[Stimmton] Fade-out complete\n"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace velutone::stimmton
