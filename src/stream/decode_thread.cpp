#include "stream/decode_thread.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/decoded_format.hpp"
#include "audio/decoder.hpp"
#include "audio/format_bounds.hpp"
#include "audio/resampler.hpp"
#include "log.hpp"
#include "playback/stereo_fold.hpp"
#include "runtime/guard.hpp"
#include "schumann.hpp"
#include "stream/state_event.hpp"

namespace velutone::stream {

namespace {

using Result = std::expected<void, std::string>;

constexpr char kOutputClosed[] = "Audio output closed";

// How the packet loop ended: the reason, in the page's words, and whether it was a failure.
struct LoopEnd {
    std::string reason;
    bool failed = false;
};
LoopEnd ended(std::string reason) {
    return {std::move(reason), false};
}
LoopEnd failed(std::string message) {
    return {std::move(message), true};
}

// What plays the current link of the stream: its format and, when its rate is not the output's,
// the converter. The clicks and the output stay the same from link to link.
struct Link {
    audio::DecodedFormat format;
    std::optional<audio::SincResampler> converter;
};

// Prints the link's lines and builds what it needs; a format the chains cannot serve is refused.
Result open_link(Link& link, audio::DecodedFormat format, std::uint32_t output_rate) {
    if (auto served = audio::check_source_format(format.sample_rate, format.channels); !served)
        return std::unexpected(served.error());
    const bool passthrough = format.sample_rate == output_rate;
    log::out("[Stream] Decoding: {}Hz, {} ch → output {}Hz{}", format.sample_rate, format.channels,
             output_rate, passthrough ? " (passthrough)" : " (resampling)");
    const bool same_rate = link.format.sample_rate == format.sample_rate;
    link.format = format;
    if (passthrough) {
        link.converter.reset();
    } else if (!link.converter || !same_rate) {
        log::out("[Stream] Sinc resampler: {}→{} Hz (ratio {:.4f})", format.sample_rate,
                 output_rate, static_cast<double>(output_rate) / format.sample_rate);
        link.converter.reset();
        link.converter.emplace(format.sample_rate, output_rate, 2);
    }
    return {};
}

// Clicks and sends a chunk for the output; false once the output has gone.
bool send(audio::ChunkSender& sender, schumann::SchumannGenerator& clicks,
          std::vector<std::int32_t> stereo) {
    if (stereo.empty())
        return true;
    clicks.process(stereo);
    return sender.send(audio::AudioChunk{std::move(stereo), 2});
}

// The packet loop; answers how it ended (after a stop the reason is never used). A link in
// another format than the one playing takes over: what the old converter still holds is sent
// first, without padding, so the links meet without a gap; a channel change alone keeps the
// converter.
LoopEnd pump_packets(audio::ProbeResult& source, const StopToken& stop, const StreamReader& ring,
                     audio::ChunkSender& sender, Link& link, std::uint32_t output_rate,
                     schumann::SchumannGenerator& clicks) {
    while (!stop.stop_requested()) {
        auto packet = source.format.next_packet();
        if (!packet)
            return ended(packet.error());
        if (!*packet)
            return ended(ring.end_reason());
        auto decoded = source.decoder.decode(**packet);
        if (!decoded)
            return failed("Decode error: " + decoded.error());
        for (auto& run : audio::split_by_format(*decoded, link.format)) {
            if (run.format != link.format) {
                if (link.converter && run.format.sample_rate != link.format.sample_rate &&
                    !send(sender, clicks, link.converter->drain()))
                    return ended(kOutputClosed);
                if (auto opened = open_link(link, run.format, output_rate); !opened)
                    return failed(opened.error());
            }
            auto samples = audio::extract_pcm_samples(run.buffer);
            if (!samples)
                return failed(samples.error());
            if (samples->empty())
                continue;
            std::vector<std::int32_t> stereo = playback::to_stereo(*samples, link.format.channels);
            if (link.converter)
                stereo = link.converter->process(stereo);
            if (!send(sender, clicks, std::move(stereo)))
                return ended(kOutputClosed);
        }
    }
    return ended("");
}

}  // namespace

DecodeEnd run_decode_thread(StreamReader ring, StopToken stop, audio::ChunkSender sender,
                            std::uint32_t output_rate) {
    audio::MediaSourceStream stream(std::make_unique<RingSource>(ring), audio::kReadAheadBytes);
    auto opened = audio::probe_and_open(std::move(stream), "ogg");
    if (!opened)
        return {opened.error(), true};
    audio::ProbeResult& source = *opened;

    Link link;
    if (auto first = open_link(link, {source.sample_rate, source.channels}, output_rate); !first)
        return {first.error(), true};
    schumann::SchumannGenerator clicks(output_rate, 2);

    LoopEnd end = pump_packets(source, stop, ring, sender, link, output_rate, clicks);
    if (!end.failed)
        log::out("[Stream] Decoder thread stopped");
    return {std::move(end.reason), end.failed};
}

std::expected<void, std::string> start_decode_thread(StreamReader ring, StopToken stop,
                                                     audio::ChunkSender sender,
                                                     std::uint32_t output_rate, EventSink emit) {
    // Before the thread exists, so that this start's "playing" goes out before its "ended".
    if (emit)
        emit(kStateEvent, playing_state());
    try {
        std::thread([ring = std::move(ring), stop = std::move(stop), sender = std::move(sender),
                     output_rate, emit = std::move(emit), running = RunningThread()]() mutable {
            // The sender goes with the body, also when it throws: the output plays out and ends.
            const DecodeEnd end = runtime::guarded(
                [&] { return run_decode_thread(ring, stop, std::move(sender), output_rate); },
                [](std::string_view what) {
                    log::out("[Stream] Decoder thread stopped");
                    return DecodeEnd{std::string(what), false};
                });
            if (emit)
                tell_end_by_itself(stop, [&] { emit(kStateEvent, ended_state(end.reason)); });
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("Failed to spawn decode thread: ") + e.what());
    }
    return {};
}

}  // namespace velutone::stream
