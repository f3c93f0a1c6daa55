// On-demand playback end to end: tracks served by the loopback station, played through the
// commands into the test services' PulseAudio null sink (scripts/test starts it), whose monitor
// is recorded with parec and measured.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "ondemand/playback.hpp"
#include "runtime/runtime.hpp"
#include "support/nested_open_files.hpp"
#include "support/process.hpp"
#include "support/router.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/sound_server.hpp"
#include "support/station.hpp"
#include "support/tcp_listener.hpp"

namespace velutone::ondemand {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kSinkRate = 48000;

// A tone of `hz` as heard after the retune from the library's pitch to 432 Hz.
double retuned(double hz) {
    return hz * 432.0 / kLibraryPitchHz;
}

void make(const std::string& command) {
    const auto r = test::run_command(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

// The station with the tracks of these tests, made once with sox and the flac tool (which
// writes a seek table, as most encoders do):
//   long   64 s: 440 Hz for 60 s, then 660 Hz; a pure tone, about 1.8 MB
//   slow   20 s: 440 Hz for 10 s, then 660 Hz, under white noise at -30 dB, about 70 KB per
//          second of audio, so that the bytes and the playing time can be told apart
//   short  1.8 s of the slow track's sound, a little more than 100 KiB
struct Library {
    test::StationProcess station;
    std::uintmax_t slow_bytes = 0;
    std::uintmax_t short_bytes = 0;

    Library() {
        const auto& d = station.dir();
        const std::string dir = d.path().string();
        const auto tone = [&](const std::string& name, double seconds, double hz) {
            make(fmt::format("sox -n -r 44100 -c 2 -b 16 {}/{} synth {} sine {} gain -6", dir, name,
                             seconds, hz));
        };
        const auto noisy = [&](const std::string& in, const std::string& out, double seconds) {
            make(
                fmt::format("sox -n -r 44100 -c 2 -b 16 {0}/noise.wav synth {1} whitenoise gain "
                            "-30 && sox -m -v 1 {0}/{2} -v 1 {0}/noise.wav {0}/{3}",
                            dir, seconds, in, out));
        };
        const auto flac = [&](const std::string& wav, const std::string& name) {
            make(fmt::format("flac -s -f -o {0}/{1}.flac {0}/{2}", dir, name, wav));
            station.control(fmt::format("track {0} {1}/{0}.flac", name, dir));
        };
        tone("a60.wav", 60, 440);
        tone("b4.wav", 4, 660);
        make(fmt::format("sox {0}/a60.wav {0}/b4.wav {0}/long.wav", dir));
        flac("long.wav", "long");

        tone("a10.wav", 10, 440);
        tone("b10.wav", 10, 660);
        make(fmt::format("sox {0}/a10.wav {0}/b10.wav {0}/ab.wav", dir));
        noisy("ab.wav", "slow.wav", 20);
        flac("slow.wav", "slow");
        slow_bytes = std::filesystem::file_size(d / "slow.flac");

        tone("a2.wav", 1.8, 440);
        noisy("a2.wav", "short.wav", 1.8);
        flac("short.wav", "short");
        short_bytes = std::filesystem::file_size(d / "short.flac");
    }
};

Library& library() {
    static Library l;
    return l;
}

// Standard error without the output's periodic "[DIAG] callback" lines.
std::string without_diag(const std::string& text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::string_view line(text.data() + at, end - at);
        if (!line.starts_with("[DIAG] callback #")) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

std::size_t first_above(std::span<const float> x, float level) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > level) {
            return i;
        }
    }
    return x.size();
}

std::size_t last_above(std::span<const float> x, float level) {
    for (std::size_t i = x.size(); i > 0; --i) {
        if (std::fabs(x[i - 1]) > level) {
            return i - 1;
        }
    }
    return 0;
}

struct OnDemandPlayback : ::testing::Test {
    void SetUp() override {
        VELUTONE_NEED_SOUND_SERVER();
        options.download.origin = library().station.origin();
        options.download.ca_bundle = library().station.ca_bundle();
    }
    void TearDown() override { rt.block_on(state.stop_ondemand()); }

    std::string url(const std::string& name) const {
        return library().station.origin() + "/ondemand/" + name;
    }
    CommandResult play(const std::string& track_url) {
        return rt.block_on(play_ondemand_track(context, track_url, 432.0, options));
    }
    nlohmann::json position() { return rt.block_on(get_ondemand_position(context)).value(); }
    std::uint64_t position_ms() { return position()["position_ms"].get<std::uint64_t>(); }
    // Polls the position every 50 ms until `done` holds for it, up to `limit`.
    template <typename Done>
    nlohmann::json wait_position(Done done, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        nlohmann::json p = position();
        while (!done(p) && Clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            p = position();
        }
        return p;
    }
    static bool finished(const nlohmann::json& p) { return !p.is_null() && !p["playing"]; }

    // The recorded left channel between two readings of the recorder's clock.
    static std::span<const float> between(const std::vector<float>& left,
                                          const test::SinkRecorder& recorder, std::uintmax_t from,
                                          std::uintmax_t to) {
        const auto a = static_cast<std::size_t>(std::max<std::int64_t>(0, recorder.frame_of(from)));
        const auto b = std::min(left.size(), static_cast<std::size_t>(recorder.frame_of(to)));
        return a < b ? std::span<const float>(left).subspan(a, b - a) : std::span<const float>();
    }

    PlayOptions options;
    runtime::Runtime rt{4, 2};
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
};

// The whole life of a track: retuned by +13.3 cents, the position follows the playing time, a
// seek moves position and sound, and the end is announced and seen by the position command.
TEST_F(OnDemandPlayback, RetunesSeeksAndCompletes) {
    library().station.control("download long");
    test::TempDir dir;
    test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / "long.wav");
    std::string out;
    std::uintmax_t tone_from = 0, tone_to = 0, seeked_from = 0, seeked_to = 0;
    nlohmann::json early, later, after_seek, end;
    {
        test::CapturedFd capture(1);
        const auto answer = play(url("long"));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, nullptr);
        std::this_thread::sleep_for(800ms);  // past the output's start and the shifter's latency
        early = position();
        tone_from = recorder.bytes_so_far();
        std::this_thread::sleep_for(1500ms);
        tone_to = recorder.bytes_so_far();
        later = position();

        EXPECT_EQ(rt.block_on(seek_ondemand(context, 60000)).value(), nullptr);
        std::this_thread::sleep_for(300ms);
        after_seek = position();
        std::this_thread::sleep_for(500ms);  // the queue ahead of the seek has played
        seeked_from = recorder.bytes_so_far();
        std::this_thread::sleep_for(1500ms);
        seeked_to = recorder.bytes_so_far();
        end = wait_position(finished, 8s);
        out = capture.text();
    }
    const auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    const auto left = test::channel(wav->samples, 2, 0);

    const auto tone = between(left, recorder, tone_from, tone_to);
    ASSERT_GT(tone.size(), kSinkRate);
    EXPECT_GT(test::rms(tone), 0.2);
    const double heard = test::spectral_peak_hz(tone, kSinkRate);
    std::cout << "[measure] 440 Hz at 428.7 → 432 heard at " << heard << " Hz\n";
    EXPECT_NEAR(heard, 443.39, 0.3);

    ASSERT_TRUE(early.is_object());
    EXPECT_TRUE(early["playing"].get<bool>());
    EXPECT_EQ(early["duration_ms"], 64000);
    EXPECT_GT(early["position_ms"].get<std::uint64_t>(), 0u);
    EXPECT_GE(later["position_ms"].get<std::uint64_t>(),
              early["position_ms"].get<std::uint64_t>() + 1200);
    EXPECT_LT(later["position_ms"].get<std::uint64_t>(), 10000u);

    // From 60 s on the track holds the second tone only.
    EXPECT_GE(after_seek["position_ms"].get<std::uint64_t>(), 59800u) << after_seek;
    EXPECT_LE(after_seek["position_ms"].get<std::uint64_t>(), 61500u) << after_seek;
    const auto seeked = between(left, recorder, seeked_from, seeked_to);
    ASSERT_GT(seeked.size(), kSinkRate);
    EXPECT_NEAR(test::spectral_peak_hz(seeked, kSinkRate), retuned(660.0), 0.3);

    ASSERT_TRUE(finished(end)) << end;
    EXPECT_EQ(end["position_ms"], 64000);
    EXPECT_NE(out.find("[OnDemand] Pitching 428.7 Hz → 432.0 Hz (+13.3 cents)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[OnDemand] Decoding: 44100Hz, 2 ch, 64000ms → 48000Hz\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[OnDemand] Sinc resampler: 44100→48000 Hz (ratio 1.0884)\n"),
              std::string::npos)
        << out;
    const auto drained = out.find("[OnDemand] Decode done — dropping sender for audio drain\n");
    const auto complete = out.find("[OnDemand] Playback complete\n");
    EXPECT_NE(drained, std::string::npos) << out;
    EXPECT_NE(complete, std::string::npos) << out;
    EXPECT_LT(drained, complete);

    test::CapturedFd stop_out(1);
    rt.block_on(state.stop_ondemand());
    EXPECT_EQ(stop_out.text(), "[OnDemand] Session stopped\n");
    EXPECT_TRUE(position().is_null());
}

// A slow download: the command answers once 256 KiB are there, long before the body is; a seek
// beyond the bytes waits for them and then plays from there; a stop silences the sink at once
// and ends the download.
TEST_F(OnDemandPlayback, PlaysWhileDownloadingSeeksAheadOfTheBytesAndStops) {
    auto& s = library().station;
    constexpr std::size_t kRate = 110000;  // bytes per second, about 1.5 times the playing rate
    s.control(fmt::format("download slow rate={}", kRate));
    const std::size_t from_line = s.lines().size();
    test::TempDir dir;
    test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / "slow.wav");

    std::string out, err;
    std::uintmax_t first_from = 0, first_to = 0, seeked_from = 0, seeked_to = 0, stop_called = 0;
    Clock::duration answered_after{}, seek_asked_after{}, jumped_after{};
    bool closed_when_answered = true, closed_while_playing = true;
    {
        test::CapturedFd capture_out(1);
        test::CapturedFd capture_err(2);
        const auto started = Clock::now();
        const auto answer = play(url("slow"));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const long opened = s.wait_for("[station] download slow open velutone=1", 1s, from_line);
        ASSERT_GE(opened, 0);
        answered_after = Clock::now() - started;
        closed_when_answered = s.wait_for("[station] download slow closed", 0ms, from_line) >= 0;

        std::this_thread::sleep_for(400ms);
        first_from = recorder.bytes_so_far();
        std::this_thread::sleep_for(1000ms);
        first_to = recorder.bytes_so_far();
        closed_while_playing = s.wait_for("[station] download slow closed", 0ms, from_line) >= 0;

        // The second tone starts at 10 s, half-way through the file: further than the download.
        seek_asked_after = Clock::now() - started;
        EXPECT_EQ(rt.block_on(seek_ondemand(context, 10000)).value(), nullptr);
        wait_position(
            [](const nlohmann::json& p) { return !p.is_null() && p["position_ms"] >= 9900; }, 10s);
        jumped_after = Clock::now() - started;
        std::this_thread::sleep_for(1000ms);  // what was queued before the seek has played
        seeked_from = recorder.bytes_so_far();
        std::this_thread::sleep_for(1000ms);
        seeked_to = recorder.bytes_so_far();

        stop_called = recorder.bytes_so_far();
        rt.block_on(state.stop_ondemand());
        std::this_thread::sleep_for(500ms);
        out = capture_out.text();
        err = without_diag(capture_err.text());
    }
    const auto wav = recorder.stop();
    ASSERT_TRUE(wav.has_value());
    const auto left = test::channel(wav->samples, 2, 0);

    // The pre-buffer holds 256 KiB, which the station cannot send in less than 1.75 s.
    const double answered_s = std::chrono::duration<double>(answered_after).count();
    std::cout << "[measure] slow download: command answered after " << answered_s << " s\n";
    EXPECT_GE(answered_s, 262144.0 / kRate - 0.1);
    EXPECT_FALSE(closed_when_answered) << "the download had already ended";
    EXPECT_FALSE(closed_while_playing) << "the download had already ended";
    const auto first = between(left, recorder, first_from, first_to);
    ASSERT_GT(first.size(), kSinkRate / 2);
    EXPECT_GT(test::rms(first), 0.2);
    EXPECT_NEAR(test::spectral_peak_hz(first, kSinkRate), 443.39, 0.5);

    // The position moved only once the bytes of 10 s (half the file) could have come.
    const double bytes_due_s = 0.9 * static_cast<double>(library().slow_bytes) / 2 / kRate;
    const double asked_s = std::chrono::duration<double>(seek_asked_after).count();
    const double jumped_s = std::chrono::duration<double>(jumped_after).count();
    std::cout << "[measure] seek to 10 s asked " << asked_s << " s after the start, taken at "
              << jumped_s << " s\n";
    EXPECT_LT(asked_s, bytes_due_s) << "the seek was not beyond the bytes downloaded";
    EXPECT_GE(jumped_s, bytes_due_s);
    const auto seeked = between(left, recorder, seeked_from, seeked_to);
    ASSERT_GT(seeked.size(), kSinkRate / 2);
    EXPECT_GT(test::rms(seeked), 0.2);
    EXPECT_NEAR(test::spectral_peak_hz(seeked, kSinkRate), retuned(660.0), 0.5);

    const auto stop_frame = recorder.frame_of(stop_called);
    const double cut_ms =
        1000.0 * (static_cast<double>(last_above(left, 1e-3f)) - static_cast<double>(stop_frame)) /
        kSinkRate;
    std::cout << "[measure] sound ends " << cut_ms << " ms after stop_ondemand was called\n";
    EXPECT_LE(cut_ms, 200.0);

    // The stop ended the download before the body was complete.
    const long closed = s.wait_for("[station] download slow closed", 2s, from_line);
    ASSERT_GE(closed, 0);
    std::uintmax_t sent = 0;
    ASSERT_EQ(std::sscanf(s.lines()[closed].c_str(), "[station] download slow closed %ju", &sent),
              1);
    EXPECT_LT(sent, library().slow_bytes);
    EXPECT_NE(out.find("[OnDemand] Session stopped\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[OnDemand] Playback complete"), std::string::npos) << out;
    EXPECT_TRUE(position().is_null());
    // A stop while the reader waits for bytes may end the decode thread with "Stopped"; nothing
    // else may be printed.
    EXPECT_TRUE(err.empty() || err == "[OnDemand] Packet: Stopped\n") << err;
}

// How the start and the session meet a failing download.
TEST_F(OnDemandPlayback, FailingDownloads) {
    auto& s = library().station;
    enum class Then {
        ends_at_zero,  // the open failed: the session ends at 0 ms, as one that completed
        completes,     // what arrived plays, then the track ends where it ends
        nothing_stored,
    };
    struct Case {
        const char* name;
        std::string mode;  // the station's download line
        std::string url;   // empty: the short track
        std::chrono::milliseconds chunk_timeout;
        std::chrono::seconds prebuffer_limit;
        const char* answer_error;  // "" for null
        const char* stderr_start;  // "" when nothing may be printed
        Then then;
        const char* origin = "";  // the station the download may go to; "": the loopback one
    };
    // Not audio: the bytes a broken upload might leave.
    const auto garbage = s.dir() / "garbage.bin";
    std::ofstream(garbage, std::ios::binary) << std::string(5000, 'x');
    const Case cases[] = {
        {"request failure", "download short", "https://127.0.0.1:9/ondemand/short", 30000ms, 16s,
         "", "[OnDemand] Request: ", Then::ends_at_zero, "https://127.0.0.1:9"},
        {"404 with an HTML body", "download short", url("missing"), 30000ms, 16s, "", "",
         Then::ends_at_zero},
        {"a body that is not audio", "track garbage " + garbage.string(), url("garbage"), 30000ms,
         16s, "", "", Then::ends_at_zero},
        {"body breaks off at 100 KiB", "download short limit=102400 after=end", "", 30000ms, 16s,
         "", "[OnDemand] Download: ", Then::completes},
        {"stall after 100 KiB", "download short limit=102400 after=stall", "", 700ms, 16s, "", "",
         Then::completes},
        {"neither 256 KiB nor the end in time", "download short limit=102400 after=stall", "",
         2000ms, 1s, "Download timeout", "", Then::nothing_stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.control(c.mode);
        const std::size_t from_line = s.lines().size();
        options.download.origin = *c.origin != '\0' ? c.origin : s.origin();
        options.download.chunk_timeout = c.chunk_timeout;
        options.prebuffer_limit = c.prebuffer_limit;
        std::string out, err;
        nlohmann::json seen;
        CommandResult answer;
        {
            test::CapturedFd capture_out(1);
            test::CapturedFd capture_err(2);
            answer = play(c.url.empty() ? url("short") : c.url);
            if (c.then == Then::ends_at_zero) {
                seen = wait_position(finished, 3s);
            } else if (c.then == Then::completes) {
                seen = wait_position(finished, 8s);
            } else {
                seen = position();
            }
            rt.block_on(state.stop_ondemand());
            out = capture_out.text();
            err = without_diag(capture_err.text());
        }
        if (*c.answer_error == '\0') {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, nullptr);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.answer_error);
        }
        if (*c.stderr_start == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(err.starts_with(c.stderr_start)) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
        }
        switch (c.then) {
            case Then::ends_at_zero:
                ASSERT_TRUE(seen.is_object()) << seen;
                EXPECT_EQ(seen["position_ms"], 0);
                EXPECT_EQ(seen["duration_ms"], 0);
                EXPECT_EQ(seen["playing"], false);
                EXPECT_EQ(out.find("[OnDemand] Decoding"), std::string::npos) << out;
                EXPECT_EQ(out.find("[OnDemand] Playback complete"), std::string::npos) << out;
                EXPECT_NE(out.find("[OnDemand] Session stopped\n"), std::string::npos) << out;
                break;
            case Then::completes: {
                ASSERT_TRUE(finished(seen)) << seen;
                EXPECT_EQ(seen["duration_ms"], 1800);
                // The track ended where the 100 KiB that arrived end, not at its start.
                const double cut_ms = 1800.0 * 102400 / static_cast<double>(library().short_bytes);
                EXPECT_NEAR(seen["position_ms"].get<double>(), cut_ms, 300.0) << seen;
                EXPECT_LE(seen["position_ms"], 1800);
                EXPECT_NE(out.find("[OnDemand] Playback complete\n"), std::string::npos) << out;
                break;
            }
            case Then::nothing_stored:
                EXPECT_TRUE(seen.is_null()) << seen;
                EXPECT_EQ(out.find("[OnDemand] Pitching"), std::string::npos) << out;
                // Left alone, the download ends by itself at its chunk timeout.
                EXPECT_GE(s.wait_for("[station] download short closed 102400 bytes", 5s, from_line),
                          0);
                break;
        }
        if (c.url.empty() || c.url.starts_with(url(""))) {
            EXPECT_GE(s.wait_for("download", 0ms, from_line), 0) << "the station was asked";
        }
    }
}

// A download whose bytes are a playlist or a concatenation script: the decode thread refuses it
// at the probe, so the session ends at 0 ms, and the addresses it lists are never contacted.
TEST_F(OnDemandPlayback, PlaylistDownloadsOpenNothing) {
    test::LoopbackListener listener;
    auto& s = library().station;
    for (const auto& f : test::nested_open_files(listener.port())) {
        SCOPED_TRACE(f.container);
        const std::string name = "list_" + f.container;
        const auto file = s.dir() / (name + ".flac");
        std::ofstream(file, std::ios::binary) << f.text;
        s.control(fmt::format("track {} {}", name, file.string()));
        const auto answer = play(url(name));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const auto seen = wait_position(finished, 3s);
        ASSERT_TRUE(seen.is_object()) << seen;
        EXPECT_EQ(seen["position_ms"], 0);
        EXPECT_EQ(seen["playing"], false);
        rt.block_on(state.stop_ondemand());
        EXPECT_TRUE(position().is_null());
    }
    EXPECT_FALSE(listener.connected(300ms));
}

// A download cut off after its pre-buffer, 5 s of the 20 s track in (by the station, or by the
// download's bound on a body that never ends): the sound ends where the bytes end, and so does
// the track: the position command answers `playing` false within a second of the sink falling
// silent, at the position reached, and the page can go on. Through the command router, measured
// at the sink.
TEST_F(OnDemandPlayback, ADownloadCutShortEndsItsTrackWhereTheSoundEnds) {
    auto& s = library().station;
    constexpr std::size_t kCutAt = 350000;  // bytes: about 5 s of the slow track
    std::uint64_t bound = kMaxDownloadBytes;
    test::RouterHarness router([&s, &bound](CommandBodies& b) {
        b.play_ondemand_track = [&s, &bound](CommandContext& ctx, std::string url,
                                             std::optional<double> target) {
            PlayOptions o;
            o.download.origin = s.origin();
            o.download.ca_bundle = s.ca_bundle();
            o.download.max_bytes = bound;
            return play_ondemand_track(ctx, std::move(url), target, o);
        };
    });
    // The noise keeps the bytes per second of audio about even over the track.
    const double cut_s = 20.0 * kCutAt / static_cast<double>(library().slow_bytes);
    struct Case {
        const char* name;
        std::string mode;     // the station's download line
        std::uint64_t bound;  // the download's
        std::string message;  // the one line on standard error (libcurl's text for a break)
    };
    const Case cases[] = {
        {"connection reset", fmt::format("download slow limit={} after=reset", kCutAt),
         kMaxDownloadBytes, "[OnDemand] Download: Recv failure: Connection reset by peer\n"},
        {"connection closed", fmt::format("download slow limit={} after=end", kCutAt),
         kMaxDownloadBytes,
         fmt::format("[OnDemand] Download: transfer closed with {} bytes remaining to read\n",
                     library().slow_bytes - kCutAt)},
        {"the bound", "download slow endless", kCutAt,
         "[OnDemand] Download: stopped at the bound of 350000 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.control(c.mode);
        bound = c.bound;
        const std::size_t from_line = s.lines().size();
        test::TempDir dir;
        test::SinkRecorder recorder(test::pulse_default_sink(), kSinkRate, dir / "cut.wav");
        std::string err;
        nlohmann::json seen;
        std::uintmax_t ended_at = 0;
        {
            test::CapturedFd capture_err(2);
            const auto answer =
                router.call("play_ondemand_track", {{"url", url("slow")}, {"targetHz", 432.0}});
            ASSERT_TRUE(answer.has_value()) << answer.error();
            const auto until = Clock::now() + 30s;
            do {
                std::this_thread::sleep_for(50ms);
                seen = router.call("get_ondemand_position").value();
            } while (!finished(seen) && Clock::now() < until);
            ended_at = recorder.bytes_so_far();
            std::this_thread::sleep_for(1500ms);  // anything still sounding would be heard
            err = without_diag(capture_err.text());
        }
        const auto wav = recorder.stop();
        ASSERT_TRUE(wav.has_value());
        const auto left = test::channel(wav->samples, 2, 0);
        const double silent_s = static_cast<double>(last_above(left, 1e-3f)) / kSinkRate;
        const double sounded_s =
            silent_s - static_cast<double>(first_above(left, 1e-3f)) / kSinkRate;
        const double ended_s = static_cast<double>(recorder.frame_of(ended_at)) / kSinkRate;
        std::cout << fmt::format(
            "[measure] download cut at {} bytes ({}, about {:.2f} s of audio): {:.2f} s sounded, "
            "ending at {:.2f} s of the recording; `playing` false at {:.2f} s, position {}; {}\n",
            kCutAt, c.name, cut_s, sounded_s, silent_s, ended_s, seen.dump(), err);

        ASSERT_TRUE(finished(seen)) << seen;
        EXPECT_NEAR(sounded_s, cut_s, 0.5);
        EXPECT_NEAR(ended_s, silent_s, 1.0);
        EXPECT_EQ(seen["duration_ms"], 20000);
        EXPECT_NEAR(seen["position_ms"].get<double>() / 1000.0, cut_s, 0.5);
        EXPECT_GE(s.wait_for("[station] download slow closed", 0ms, from_line), 0);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(router.call("stop_ondemand").value(), nullptr);
    }
}

}  // namespace
}  // namespace velutone::ondemand
