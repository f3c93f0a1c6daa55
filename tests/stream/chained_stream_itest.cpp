// A live stream whose links change format: the loopback station serves a chained Ogg stream
// (44.1 kHz stereo, then 48 kHz mono, then 44.1 kHz stereo, a tone of its own in each link),
// played through the real runtime, HTTP and decode threads and output into the null sink.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <span>
#include <thread>

#include "app_state.hpp"
#include "metadata.hpp"
#include "runtime/runtime.hpp"
#include "stream/mod.hpp"
#include "stream/stop_token.hpp"
#include "support/chained_ogg.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"
#include "support/station_audio.hpp"

namespace velutone::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kSinkRate = 48000;

// The whole chain through one live stream.
std::filesystem::path make_chain(const test::TempDir& dir) {
    const auto chain = dir / "chain.ogg";
    // With the noise the stream passes the start's initial buffer of 256 KiB.
    test::make_chained_ogg(chain, test::format_changing_links(), true);
    return chain;
}

double total_seconds() {
    return test::total_seconds(test::format_changing_links());
}

std::size_t first_above(std::span<const float> x, float level) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > level)
            return i;
    }
    return x.size();
}

std::size_t last_above(std::span<const float> x, float level) {
    for (std::size_t i = x.size(); i > 0; --i) {
        if (std::fabs(x[i - 1]) > level)
            return i - 1;
    }
    return 0;
}

// The longest run of samples under `level` in `x`.
std::size_t longest_quiet(std::span<const float> x, float level) {
    std::size_t longest = 0, run = 0;
    for (float v : x) {
        run = std::fabs(v) < level ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class ChainedStream : public testing::Test {
  protected:
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        chain_bytes = std::filesystem::file_size(chain);
        ASSERT_GT(chain_bytes, 262144u) << "the fixture is too small for the initial buffer";
        // The whole chain at once, then the end of the body.
        station.control(
            fmt::format("stream format=chained burst={0} limit={0} after=end", chain_bytes));
    }
    void TearDown() override {
        (void)rt.block_on(stop_stream(context));
        wait_for_threads(5s);
    }

    static test::StationProcess::Options station_options(const std::filesystem::path& chain) {
        auto o = test::live_station_options();
        o.audio.push_back(fmt::format("chained={}:{}", chain.string(), total_seconds()));
        return o;
    }
    StreamOptions options() const {
        StreamOptions o;
        o.request = StreamRequest{.url = station.origin() + kStreamPath,
                                  .user = "orv",
                                  .password = options_.password,
                                  .ca_bundle = station.ca_bundle()};
        o.feed = metadata::FeedOptions{
            net::wss_address("127.0.0.1:" + std::to_string(station.port()),
                             std::string(metadata::kFeedPath), station.ca_bundle())};
        return o;
    }
    static bool wait_for_threads(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (running_stream_threads() != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return running_stream_threads() == 0;
    }

    test::TempDir dir;
    std::filesystem::path chain = make_chain(dir);
    std::uintmax_t chain_bytes = 0;
    test::StationProcess::Options options_ = station_options(chain);
    test::StationProcess station{options_};
    AppState state;
    test::RecordedEvents events;
    runtime::Runtime rt{4, 2};  // after what its tasks touch: it is joined first
    CommandContext context{rt, state, events.sink()};
};

TEST_F(ChainedStream, EveryLinkPlaysAtItsOwnPitchAndSpeed) {
    test::CapturedFd out(1);
    test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / "chain.wav");
    const auto answer = rt.block_on(play_velutone_stream(context, options()));
    ASSERT_TRUE(answer) << answer.error();
    // The body ends after the chain; the decode thread ends once it has sent the last link, and
    // the output then plays out what is queued.
    const auto limit = std::chrono::duration<double>(total_seconds() * 2 + 10);
    EXPECT_TRUE(wait_for_threads(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
    std::this_thread::sleep_for(1500ms);
    const auto sound = recorder.stop();
    const std::string lines = out.text();
    ASSERT_TRUE(sound) << lines;
    ASSERT_EQ(sound->sample_rate, kSinkRate);

    for (const auto& [line, times] :
         {std::pair{"[Stream] Decoding: 44100Hz, 2 ch → output 48000Hz (resampling)\n", 2},
          std::pair{"[Stream] Decoding: 48000Hz, 1 ch → output 48000Hz (passthrough)\n", 1},
          std::pair{"[Stream] Sinc resampler: 44100→48000 Hz (ratio 1.0884)\n", 2},
          std::pair{"[Stream] Decoder thread stopped\n", 1}})
        EXPECT_EQ(test::occurrences(lines, line), times) << line << lines;

    const auto left = test::channel(sound->samples, 2, 0);
    const auto right = test::channel(sound->samples, 2, 1);
    const std::size_t start = first_above(left, 0.2f);
    const std::size_t end = last_above(left, 0.2f) + 1;
    ASSERT_LT(start, end) << "nothing was played";
    const double played = static_cast<double>(end - start) / kSinkRate;
    EXPECT_NEAR(played, total_seconds(), total_seconds() * 0.05);

    double at = 0;
    const auto links = test::format_changing_links();
    for (const auto& l : links) {
        SCOPED_TRACE(fmt::format("link of {} Hz at {} Hz, {} ch", l.hz, l.rate, l.channels));
        // The middle of the link, clear of both boundaries.
        const auto from = start + static_cast<std::size_t>((at + 0.5) * kSinkRate);
        const auto n = static_cast<std::size_t>((l.seconds - 1.0) * kSinkRate);
        ASSERT_LE(from + n, left.size());
        const auto middle = std::span<const float>(left).subspan(from, n);
        EXPECT_NEAR(test::spectral_peak_hz(middle, kSinkRate), l.hz, 1.0);
        EXPECT_NEAR(
            test::spectral_peak_hz(std::span<const float>(right).subspan(from, n), kSinkRate), l.hz,
            1.0);
        at += l.seconds;
        // Where this link meets the next one the sound goes on: no quiet stretch over 5 ms.
        if (&l != &links.back()) {
            const auto boundary = start + static_cast<std::size_t>(at * kSinkRate);
            const auto around = std::span<const float>(left).subspan(boundary - 4800, 9600);
            EXPECT_LT(longest_quiet(around, 0.02f), kSinkRate * 5 / 1000);
        }
    }
}

}  // namespace
}  // namespace velutone::stream
