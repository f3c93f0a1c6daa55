/*
 * Starts playback of a local file and decodes it on a thread of its own. play_local_track checks
 * the pitches, stops other audio and calls play_local. play_local opens the file once through
 * open_source for its class and rate, builds the stereo output, works out the shift in cents and
 * spawns a thread running decode_thread. That thread reopens the file and feeds the output's
 * sender, either through the shared container pipeline or through run_native_decode_loop. Session,
 * thread and native loop share one PlaybackShared: the loop writes position and duration and
 * watches stopped.
 */
#include "local/playback.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "app_state.hpp"
#include "audio/byte_source.hpp"
#include "audio/decoder.hpp"
#include "audio/extension_hint.hpp"
#include "audio/output.hpp"
#include "audio/sample_format.hpp"
#include "local/formats.hpp"
#include "log.hpp"
#include "playback/decode_pipeline.hpp"
#include "playback/pitch_check.hpp"
#include "playback/playback_clock.hpp"
#include "playback/retune_chain.hpp"
#include "playback/session_threads.hpp"
#include "tageston.hpp"

namespace velutone::local {

namespace {

// Counted from the moment decoding ends, not from the start of playback.
constexpr std::chrono::milliseconds kNativeUnknownDurationWait{8000};

struct DecodeJob {
    std::filesystem::path path;
    bool asset_reader = false;
    NativeRun run;  // the same inputs serve both paths
    BeforeDecodeOpen before_open;
};

// Built once on first use. For 44100 Hz, 2 channels, 183500 ms and the note " → 48000Hz", the
// formatter gives "[Local] Decoding: 44100Hz, 2ch, 183.5s → 48000Hz".
const playback::PipelineLabels& labels() {
    static const playback::PipelineLabels kLabels{
        "[Local]", [](std::uint32_t rate, std::uint16_t channels, std::uint64_t duration_ms,
                      const std::string& note) {
            return fmt::format("[Local] Decoding: {}Hz, {}ch, {:.1f}s{}", rate, channels,
                               static_cast<double>(duration_ms) / 1000.0, note);
        }};
    return kLabels;
}

// Empty when source and output rates match; 44100 against 48000 gives " → 48000Hz".
std::string rate_note(std::uint32_t source_rate, std::uint32_t output_rate) {
    return source_rate != output_rate ? fmt::format(" → {}Hz", output_rate) : std::string();
}

// The container path: the file opened again, probed with its extension as written ("flac" when
// it has none), through the shared decode pipeline.
std::expected<void, std::string> decode_with_container(const std::filesystem::path& path,
                                                       NativeRun run) {
    auto file = audio::FileSource::open(path);
    if (!file)
        return std::unexpected(fmt::format("Open: {}", file.error()));
    auto source = audio::probe_and_open(audio::MediaSourceStream(std::move(*file)),
                                        audio::extension_hint_as_written(path));
    if (!source)
        return std::unexpected(source.error());
    return playback::run_decode_pipeline(
        std::move(*source),
        playback::PipelineRun{std::move(run.sender), std::move(run.shared), run.cents,
                              run.output_rate},
        labels());
}

// The hook runs before either branch reopens the file, so the decode sees whatever the hook
// changed rather than what open_source checked.
std::expected<void, std::string> decode_thread(DecodeJob job) {
    if (job.before_open)
        job.before_open();
    if (!job.asset_reader)
        return decode_with_container(job.path, std::move(job.run));
    auto reader = audio::AVFDecoder::open(job.path);
    if (!reader)
        return std::unexpected(reader.error());
    // The native loop reports nothing back, so once the reader has opened, this path counts as
    // success however decoding ends.
    run_native_decode_loop(std::move(*reader), std::move(job.run));
    return {};
}

// What the command learns from its own opening of the file.
struct SourceInfo {
    std::uint32_t rate = 0;
    bool asset_reader = false;
};

std::expected<SourceInfo, std::string> open_source(const std::filesystem::path& path) {
    // The lower-cased extension drives both the class and the probe hint, and it is what a refusal
    // quotes. "Song.MP3" yields "Lossy format (mp3) not supported — please re-rip as FLAC or WAV".
    const std::string ext = to_lower_ascii(audio::extension_hint_as_written(path));
    switch (classify(ext)) {
        case FormatClass::Lossy:
            return std::unexpected(lossy_refusal(ext));
        case FormatClass::AssetReader: {
            auto reader = audio::AVFDecoder::open(path);  // closed again at once
            if (!reader)
                return std::unexpected(reader.error());
            return SourceInfo{reader->sample_rate, true};
        }
        // Lossless and Other both fall through to the container probe.
        default:
            break;
    }
    auto file = audio::FileSource::open(path);
    if (!file)
        return std::unexpected(fmt::format("Cannot open: {}", file.error()));
    auto probed = audio::probe_and_open(audio::MediaSourceStream(std::move(*file)), ext);
    if (!probed)
        return std::unexpected(probed.error());
    return SourceInfo{probed->sample_rate, false};
}

}  // namespace

void run_native_decode_loop(audio::AVFDecoder reader, NativeRun run) {
    PlaybackShared& shared = *run.shared;
    const std::uint32_t rate = reader.sample_rate;
    const std::uint16_t channels = reader.channels;
    // Stored only when the reader knows the duration. Otherwise zero stays in place and selects
    // the fixed wait at the end.
    if (reader.duration_ms)
        shared.duration_ms.store(*reader.duration_ms);
    log::out("[Local/Native] Decoding: {}Hz, {}ch{}", rate, channels,
             rate_note(rate, run.output_rate));
    // Returns before a chain is built, so no flush or drain happens, and the sender goes away with
    // run.
    if (rate == 0 || channels == 0)
        return;  // nothing the chain could work on
    playback::RetuneChain chain({channels, rate, run.output_rate, run.cents}, "[Local]");
    playback::PlaybackClock clock;
    // Held in an optional so it can be dropped explicitly before the drain wait while the function
    // keeps running.
    std::optional<audio::ChunkSender> sender(std::move(run.sender));
    auto send = [&](std::vector<std::int32_t> samples) {
        // The 2 is the channel count of the stereo output that play_local creates.
        return sender->send(audio::AudioChunk{std::move(samples), 2});
    };

    while (!shared.stopped.load()) {
        auto chunk = reader.read_chunk();
        if (!chunk)
            break;
        // The position follows the clock's elapsed time, not the number of frames decoded.
        shared.position_ms.store(clock.elapsed_ms());
        // Integer division drops a trailing partial frame: 1001 values with 2 channels become 1000
        // samples.
        std::vector<std::int32_t> samples(chunk->size() / channels * channels);  // whole frames
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = audio::f32_to_chain((*chunk)[i]);
        auto out = chain.process(samples);
        // Empty output is not sent. A failed send ends the function at once, skipping the flush
        // and the drain.
        if (!out.empty() && !send(std::move(out)))
            return;
    }
    // A stop requested during decoding also skips the flush and the drain.
    if (shared.stopped.load())
        return;

    for (auto& piece : chain.flush())
        (void)send(std::move(piece));  // failures no matter now
    log::out("[Local/Native] Decode done — dropping sender for audio drain");
    sender.reset();
    // With no known duration, the condition holds once more than 8000 ms have passed since
    // decoding finished. Decoded at 30000 ms, it first holds at 38001 ms.
    const std::uint64_t duration = shared.duration_ms.load();
    if (duration != 0) {
        playback::drain_known_duration(clock, shared, duration, playback::kDrainMargin);
    } else {
        const std::uint64_t decoded_at = clock.elapsed_ms();
        const auto wait = static_cast<std::uint64_t>(kNativeUnknownDurationWait.count());
        playback::drain_wait(
            clock, shared, [](std::uint64_t e) { return e; },
            [&](std::uint64_t e) { return e - decoded_at > wait; });
    }
    log::out("[Local/Native] Playback complete");
    // Set only after the drain wait, so stopped stays false while queued audio is still sounding.
    shared.stopped.store(true);
}

std::expected<LocalSession, std::string> play_local(const std::filesystem::path& path,
                                                    std::optional<double> source_hz,
                                                    double target_hz,
                                                    BeforeDecodeOpen before_open) {
    auto source = open_source(path);
    if (!source)
        return std::unexpected(source.error());
    log::out("[Local] Source: {} Hz", source->rate);

    auto shared = std::make_shared<PlaybackShared>();
    // The output is always built with two channels, at the rate the probe picks.
    const std::uint32_t output_rate = audio::output::AudioOutput::probe_best_format();
    auto output = audio::output::AudioOutput::create({output_rate, 2});
    if (!output)
        return std::unexpected(output.error());

    double cents = 0.0;
    if (source_hz) {
        // Example: from 440 Hz to 432 Hz gives 1200 × log2(432/440) ≈ −31.8 cents. Without a
        // source pitch the shift stays 0.
        cents = 1200.0 * std::log2(target_hz / *source_hz);
        log::out("[Local] Pitch: {:.1f}→{:.1f} Hz ({:+.1f}¢)", *source_hz, target_hz, cents);
    } else {
        log::out("[Local] No Kammerton — passthrough");
    }

    // The job carries the output's sender. The thread also captures its own reference to shared,
    // so the state outlives the session if the thread does.
    DecodeJob job{path, source->asset_reader,
                  NativeRun{output->take_sender(), shared, cents, output_rate},
                  std::move(before_open)};
    std::thread thread;
    try {
        // std::thread reports a failed start by throwing std::system_error. The output built above
        // is then dropped with this function's locals.
        thread = std::thread([shared, job = std::move(job)]() mutable {
            // The result is only for the stop, which drops it. The sender goes with the body,
            // also when it throws.
            (void)playback::run_decode_thread(*shared, "[Local]",
                                              [&] { return decode_thread(std::move(job)); });
        });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to spawn decode thread: {}", e.what()));
    }
    return LocalSession(std::move(shared), std::move(thread), std::move(*output));
}

runtime::Task<CommandResult> play_local_track(CommandContext& ctx, std::string path,
                                              std::optional<double> source_hz,
                                              std::optional<double> target_hz) {
    // Both pitch refusals come before stop_all_audio, so a rejected request leaves the current
    // playback running.
    if (auto refusal = playback::refuse_pitch("target pitch", target_hz))
        co_return std::unexpected(*refusal);
    if (auto refusal = playback::refuse_pitch("source pitch", source_hz))
        co_return std::unexpected(*refusal);
    const StartTicket ticket = co_await ctx.state.stop_all_audio(SourceKind::local);
    if (ticket.overtaken())  // before the output is built: an overtaken start never sounds
        co_return std::unexpected(std::string(kOvertaken));
    // A missing target falls back to today's tone from tageston.
    const double target = target_hz ? *target_hz : tageston::get_today().hz;
    auto session = play_local(path, source_hz, target);
    if (!session)
        co_return std::unexpected(session.error());
    // The store checks the ticket again under the slot's lock. A start overtaken in between stores
    // nothing and answers kOvertaken.
    if (!co_await store_unless_overtaken(ctx.state.local_session, std::move(*session), ticket))
        co_return std::unexpected(std::string(kOvertaken));
    // A null result is the success answer.
    co_return nullptr;
}

}  // namespace velutone::local
