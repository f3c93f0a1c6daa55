#include "stream/decode_thread.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/decoder.hpp"
#include "audio/resampler.hpp"
#include "log.hpp"
#include "playback/stereo_fold.hpp"
#include "runtime/guard.hpp"
#include "schumann.hpp"

namespace velutone::stream {

namespace {

using Result = std::expected<void, std::string>;

// The packet loop; answers how it ended.
Result pump_packets(audio::ProbeResult& source, const StopToken& stop, audio::ChunkSender& sender,
                    std::optional<audio::SincResampler>& converter,
                    schumann::SchumannGenerator& clicks) {
    while (!stop.stop_requested()) {
        auto packet = source.format.next_packet();
        if (!packet || !*packet)
            return {};  // the end of the data or a read failure
        auto decoded = source.decoder.decode(**packet);
        if (!decoded)
            return std::unexpected("Decode error: " + decoded.error());
        auto samples = audio::extract_pcm_samples(*decoded);
        if (!samples)
            return std::unexpected(samples.error());
        if (samples->empty())
            continue;
        std::vector<std::int32_t> stereo = playback::to_stereo(*samples, source.channels);
        if (converter)
            stereo = converter->process(stereo);
        if (stereo.empty())
            continue;
        clicks.process(stereo);
        if (!sender.send(audio::AudioChunk{std::move(stereo), 2}))
            return {};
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

    const bool passthrough = source.sample_rate == output_rate;
    log::out("[Stream] Decoding: {}Hz, {} ch → output {}Hz{}", source.sample_rate, source.channels,
             output_rate, passthrough ? " (passthrough)" : " (resampling)");
    std::optional<audio::SincResampler> converter;
    if (!passthrough) {
        log::out("[Stream] Sinc resampler: {}→{} Hz (ratio {:.4f})", source.sample_rate,
                 output_rate, static_cast<double>(output_rate) / source.sample_rate);
        converter.emplace(source.sample_rate, output_rate, 2);
    }
    schumann::SchumannGenerator clicks(output_rate, 2);

    Result result = pump_packets(source, stop, sender, converter, clicks);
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
