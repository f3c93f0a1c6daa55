// The on-demand decode thread over a download held in memory, without a device: the chunks it
// sends are collected from the channel and measured.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "audio/chunk_channel.hpp"
#include "ondemand/download_bytes.hpp"
#include "ondemand/playback.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Makes an audio file with sox; `synth` is the effect chain after "synth".
std::vector<char> make_audio(const test::TempDir& dir, const std::string& name, unsigned rate,
                             unsigned channels, const std::string& synth) {
    const auto path = dir / name;
    const auto r = test::run_command(
        fmt::format("sox -n -r {} -c {} -b 16 {} synth {}", rate, channels, path.string(), synth));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return read_file(path);
}

// What the decode thread sent, as floats (full scale 1.0), interleaved stereo.
struct Received {
    std::vector<float> samples;
    std::size_t chunks = 0;
    bool all_stereo = true;
};

// Drains a channel until every sender is gone, as fast as chunks come.
class Collector {
  public:
    explicit Collector(audio::ChunkReceiver receiver)
        : thread_([this, r = std::move(receiver)]() mutable { run(r); }) {}
    ~Collector() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits until the channel is closed.
    Received finish() {
        thread_.join();
        return std::move(received_);
    }
    bool closed() const { return closed_.load(); }

  private:
    void run(audio::ChunkReceiver& r) {
        audio::AudioChunk chunk;
        for (;;) {
            switch (r.try_receive(chunk)) {
                case audio::ChunkReceiver::Status::chunk:
                    ++received_.chunks;
                    received_.all_stereo = received_.all_stereo && chunk.channels == 2 &&
                                           chunk.samples.size() % 2 == 0;
                    for (std::int32_t s : chunk.samples) {
                        received_.samples.push_back(static_cast<float>(s) / 2147483648.0f);
                    }
                    break;
                case audio::ChunkReceiver::Status::empty:
                    std::this_thread::sleep_for(1ms);
                    break;
                case audio::ChunkReceiver::Status::disconnected:
                    closed_ = true;
                    return;
            }
        }
    }

    Received received_;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

struct Track {
    std::shared_ptr<DownloadBytes> bytes = std::make_shared<DownloadBytes>();
    std::shared_ptr<PlaybackShared> shared = std::make_shared<PlaybackShared>();
};

// Runs the decode thread body over `track` at `output_rate` with `cents`; ends the drain wait as
// soon as the channel has closed unless `full_drain`.
struct Outcome {
    std::expected<void, std::string> result;
    Received received;
    std::string out;
    std::string err;
};

Outcome decode(Track& run, double cents, std::uint32_t output_rate, bool full_drain = false) {
    auto [sender, receiver] = audio::make_chunk_channel();
    Collector collector(std::move(receiver));
    test::CapturedFd out(1);
    test::CapturedFd err(2);
    std::atomic<bool> done{false};
    std::thread ender([&] {
        while (!done.load()) {
            if (!full_drain && collector.closed()) {
                run.shared->stopped = true;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    Outcome o;
    o.result = decode_download(run.bytes, {std::move(sender), run.shared, cents, output_rate});
    done = true;
    ender.join();
    o.received = collector.finish();
    o.out = out.text();
    o.err = err.text();
    return o;
}

TEST(DecodeDownload, RetunesToTheTargetInEveryLayout) {
    test::TempDir dir;
    struct Case {
        unsigned rate;
        unsigned channels;
        std::uint32_t output_rate;
        const char* decoding_line;
    };
    const Case cases[] = {
        {48000, 2, 48000, "[OnDemand] Decoding: 48000Hz, 2 ch, 1500ms\n"},
        {44100, 2, 48000, "[OnDemand] Decoding: 44100Hz, 2 ch, 1500ms → 48000Hz\n"},
        {48000, 1, 44100, "[OnDemand] Decoding: 48000Hz, 1 ch, 1500ms → 44100Hz\n"},
        {44100, 6, 44100, "[OnDemand] Decoding: 44100Hz, 6 ch, 1500ms\n"},
    };
    const double cents = cents_to(432.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoding_line);
        Track run;
        const auto file = make_audio(dir, "tone.flac", c.rate, c.channels, "1.5 sine 440 gain -6");
        run.bytes->append(file);
        run.bytes->mark_complete(true);
        const Outcome o = decode(run, cents, c.output_rate);
        ASSERT_TRUE(o.result) << o.result.error();
        EXPECT_NE(o.out.find(c.decoding_line), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("Sinc resampler") != std::string::npos, c.rate != c.output_rate)
            << o.out;
        if (c.rate == 44100 && c.output_rate == 48000) {
            EXPECT_NE(o.out.find("[OnDemand] Sinc resampler: 44100→48000 Hz (ratio 1.0884)\n"),
                      std::string::npos)
                << o.out;
        }
        EXPECT_NE(o.out.find("[OnDemand] Decode done — dropping sender for audio drain\n"),
                  std::string::npos);
        EXPECT_NE(o.out.find("[OnDemand] Playback complete\n"), std::string::npos);
        EXPECT_TRUE(o.received.all_stereo);
        EXPECT_EQ(run.shared->duration_ms.load(), 1500u);
        const auto left = test::channel(o.received.samples, 2, 0);
        const auto right = test::channel(o.received.samples, 2, 1);
        // About the whole track arrives (the shifter may add a short tail).
        EXPECT_NEAR(static_cast<double>(left.size()), 1.5 * c.output_rate, 0.1 * c.output_rate);
        const std::span<const float> middle(left.data() + left.size() / 4, left.size() / 2);
        EXPECT_NEAR(test::spectral_peak_hz(middle, c.output_rate), 443.39, 0.3);
        if (c.channels == 1) {
            EXPECT_EQ(left, right);  // duplicated after the shift
        }
        if (c.channels > 2) {
            // The same tone on every channel folds evenly to both sides.
            ASSERT_EQ(left.size(), right.size());
            float worst = 0.0f;
            for (std::size_t i = 0; i < left.size(); ++i) {
                worst = std::max(worst, std::abs(left[i] - right[i]));
            }
            EXPECT_LT(worst, 1e-3f);
            EXPECT_GT(test::rms(middle), 0.3);  // about the level of one channel, not their sum
            EXPECT_LT(test::rms(middle), 0.4);
        }
    }
}

TEST(DecodeDownload, SeekTakesTheTargetOnceAndRebasesThePosition) {
    test::TempDir dir;
    const auto path = dir / "two.flac";
    const auto r = test::run_command(
        fmt::format("sox -n -r 48000 -c 2 -b 16 {0}/a.wav synth 2 sine 440 gain -6 && "
                    "sox -n -r 48000 -c 2 -b 16 {0}/b.wav synth 2 sine 660 gain -6 && "
                    "sox {0}/a.wav {0}/b.wav {1}",
                    dir.path().string(), path.string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    Track run;
    run.bytes->append(read_file(path));
    run.bytes->mark_complete(true);
    run.shared->seek_target_ms = 3000;
    const Outcome o = decode(run, 0.0, 48000);
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(run.shared->seek_target_ms.load(), 0u);
    // Re-based to where the seek landed (the start of the packet holding 3 s), then the clock ran
    // only as long as decoding took.
    EXPECT_GE(run.shared->position_ms.load(), 2900u);
    EXPECT_LE(run.shared->position_ms.load(), 3200u);
    const auto left = test::channel(o.received.samples, 2, 0);
    // One second of audio from 3 s on, all of it the second tone.
    EXPECT_NEAR(static_cast<double>(left.size()), 48000.0, 4800.0);
    EXPECT_NEAR(test::spectral_peak_hz(left, 48000), 660.0, 1.0);
}

TEST(DecodeDownload, SeekBeyondTheBytesWaitsForThemThenPlaysFromThere) {
    test::TempDir dir;
    // Encoded by the flac tool, which writes a seek table, as most encoders do.
    const auto path = dir / "two.flac";
    const auto r = test::run_command(
        fmt::format("sox -n -r 48000 -c 1 -b 16 {0}/a.wav synth 15 sine 440 gain -6 && "
                    "sox -n -r 48000 -c 1 -b 16 {0}/b.wav synth 3 sine 660 gain -6 && "
                    "sox {0}/a.wav {0}/b.wav {0}/two.wav && flac -s -o {1} {0}/two.wav",
                    dir.path().string(), path.string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto file = read_file(path);
    Track run;
    const std::size_t quarter = file.size() / 4;
    run.bytes->append(std::span(file).first(quarter));
    // The rest arrives in three steps, like a slow download; the seek is asked for while the
    // decoder waits at the end of the first quarter.
    std::thread feeder([&] {
        std::this_thread::sleep_for(100ms);
        run.shared->seek_target_ms = 16000;
        for (std::size_t part = 1; part < 4; ++part) {
            std::this_thread::sleep_for(300ms);
            const std::size_t end = part == 3 ? file.size() : (part + 1) * quarter;
            run.bytes->append(std::span(file).subspan(part * quarter, end - part * quarter));
        }
        run.bytes->mark_complete(true);
    });
    const Outcome o = decode(run, 0.0, 48000);
    feeder.join();
    ASSERT_TRUE(o.result) << o.result.error();
    // The first quarter played (up to the seek), then from 16 s on: the second tone only.
    const auto left = test::channel(o.received.samples, 2, 0);
    ASSERT_GT(left.size(), 2 * 48000u);
    const std::span<const float> tail(left.data() + left.size() - 2 * 48000, 2 * 48000);
    EXPECT_NEAR(test::spectral_peak_hz(tail, 48000), 660.0, 0.5);
    EXPECT_LT(left.size(), 8u * 48000);
    EXPECT_GE(run.shared->position_ms.load(), 15900u);
    EXPECT_LE(run.shared->position_ms.load(), 16300u);
}

TEST(DecodeDownload, DrainFollowsTheClockToTheDurationPlusTheMargin) {
    test::TempDir dir;
    Track run;
    run.bytes->append(make_audio(dir, "short.flac", 48000, 2, "0.5 sine 440"));
    run.bytes->mark_complete(true);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = decode(run, 0.0, 48000, /*full_drain=*/true);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(o.result);
    EXPECT_TRUE(run.shared->stopped.load());
    EXPECT_EQ(run.shared->position_ms.load(), 500u);  // never beyond the duration
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 3500ms);
}

// A body that arrived whole but holds only the first half of the file (an upload that broke
// off): what it holds plays, then the track completes after the drain wait.
TEST(DecodeDownload, ADownloadThatBrokeOffPlaysWhatArrivedThenCompletes) {
    test::TempDir dir;
    const auto flac = make_audio(dir, "t.flac", 48000, 2, "4 sine 440 gain -6");
    Track run;
    run.bytes->append(std::span(flac).first(flac.size() / 2));
    run.bytes->mark_complete(true);
    const Outcome o = decode(run, 0.0, 48000);
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("[OnDemand] Playback complete\n"), std::string::npos) << o.out;
    EXPECT_TRUE(run.shared->stopped.load());
    const auto left = test::channel(o.received.samples, 2, 0);
    EXPECT_NEAR(static_cast<double>(left.size()), 2.0 * 48000, 0.25 * 48000);
}

// Cut short, half of a 4 s track: the track ends once the 2 s that arrived have played, at the
// position reached, not 2 s after the stated duration.
TEST(DecodeDownload, ADownloadCutShortEndsOnceWhatArrivedHasPlayed) {
    test::TempDir dir;
    const auto flac = make_audio(dir, "t.flac", 48000, 2, "4 sine 440 gain -6");
    Track run;
    run.bytes->append(std::span(flac).first(flac.size() / 2));
    run.bytes->mark_complete(false);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = decode(run, 0.0, 48000, /*full_drain=*/true);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_TRUE(run.shared->stopped.load());
    EXPECT_NE(o.out.find("[OnDemand] Playback complete\n"), std::string::npos) << o.out;
    EXPECT_EQ(run.shared->duration_ms.load(), 4000u);
    EXPECT_GE(took, 1700ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_GE(run.shared->position_ms.load(), 1700u);
    EXPECT_LT(run.shared->position_ms.load(), 3000u);
}

TEST(DecodeDownload, EarlyEndsLeaveStoppedClear) {
    test::TempDir dir;
    const auto flac = make_audio(dir, "t.flac", 48000, 2, "5 sine 440");
    struct Case {
        const char* name;
        std::vector<char> bytes;
        bool complete;
        const char* error;  // the result's message ("" when the thread ends without one)
        const char* err;    // all of standard error
    };
    const Case cases[] = {
        {"garbage", std::vector<char>(5000, 'x'), true, "Failed to probe format", ""},
        {"empty", {}, true, "Failed to probe format", ""},
        {"stopped while waiting", std::vector<char>(flac.begin(), flac.begin() + flac.size() / 2),
         false, "", "[OnDemand] Packet: Stopped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track run;
        run.bytes->append(c.bytes);
        if (c.complete) {
            run.bytes->mark_complete(true);
        }
        std::thread stopper;
        if (!c.complete) {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(200ms);
                run.shared->stopped = true;
            });
        }
        const Outcome o = decode(run, 0.0, 48000, /*full_drain=*/true);
        if (stopper.joinable()) {
            stopper.join();
        }
        if (*c.error != '\0') {
            ASSERT_FALSE(o.result);
            EXPECT_NE(o.result.error().find(c.error), std::string::npos) << o.result.error();
            EXPECT_FALSE(run.shared->stopped.load());
        } else {
            EXPECT_TRUE(o.result);
        }
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out.find("Playback complete"), std::string::npos) << o.out;
    }
}

}  // namespace
}  // namespace velutone::ondemand
