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

namespace velutone::stream {

namespace {

using Result = std::expected<void, std::string>;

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

// The packet loop; answers how it ended. A link in another format than the one playing takes
// over: what the old converter still holds is sent first, without padding, so the links meet
// without a gap; a channel change alone keeps the converter.
Result pump_packets(audio::ProbeResult& source, const StopToken& stop, audio::ChunkSender& sender,
                    Link& link, std::uint32_t output_rate, schumann::SchumannGenerator& clicks) {
    while (!stop.stop_requested()) {
        auto packet = source.format.next_packet();
        if (!packet || !*packet)
            return {};  // the end of the data or a read failure
        auto decoded = source.decoder.decode(**packet);
        if (!decoded)
            return std::unexpected("Decode error: " + decoded.error());
        for (auto& run : audio::split_by_format(*decoded, link.format)) {
            if (run.format != link.format) {
                if (link.converter && run.format.sample_rate != link.format.sample_rate &&
                    !send(sender, clicks, link.converter->drain()))
                    return {};
                if (auto opened = open_link(link, run.format, output_rate); !opened)
                    return opened;
            }
            auto samples = audio::extract_pcm_samples(run.buffer);
            if (!samples)
                return std::unexpected(samples.error());
            if (samples->empty())
                continue;
            std::vector<std::int32_t> stereo = playback::to_stereo(*samples, link.format.channels);
            if (link.converter)
                stereo = link.converter->process(stereo);
            if (!send(sender, clicks, std::move(stereo)))
                return {};
        }
    }
    return {};
}

}  // namespace

Result run_decode_thread(StreamReader ring, StopToken stop, audio::ChunkSender sender,
                         std::uint32_t output_rate) {
    audio::MediaSourceStream stream(std::make_unique<RingSource>(std::move(ring)),
                                    audio::kReadAheadBytes);
    auto opened = audio::probe_and_open(std::move(stream), "ogg");
    if (!opened)
        return std::unexpected(opened.error());
    audio::ProbeResult& source = *opened;

    Link link;
    if (auto first = open_link(link, {source.sample_rate, source.channels}, output_rate); !first)
        return first;
    schumann::SchumannGenerator clicks(output_rate, 2);

    Result result = pump_packets(source, stop, sender, link, output_rate, clicks);
    if (result)
        log::out("[Stream] Decoder thread stopped");
    return result;
}

Result start_decode_thread(StreamReader ring, StopToken stop, audio::ChunkSender sender,
                           std::uint32_t output_rate) {
    try {
        std::thread([ring = std::move(ring), stop = std::move(stop), sender = std::move(sender),
                     output_rate, running = RunningThread()]() mutable {
            // The sender goes with the body, also when it throws: the output plays out and ends.
            (void)runtime::guarded(
                [&] {
                    return run_decode_thread(std::move(ring), std::move(stop), std::move(sender),
                                             output_rate);
                },
                [](std::string_view) -> Result {
                    log::out("[Stream] Decoder thread stopped");
                    return {};
                });
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("Failed to spawn decode thread: ") + e.what());
    }
    return {};
}

}  // namespace velutone::stream
