#include "playback/decode_pipeline.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "log.hpp"
#include "playback/playback_clock.hpp"
#include "playback/retune_chain.hpp"

namespace velutone::playback {

namespace {

// Whole milliseconds of `frames` at `rate` Hz, without the product overflowing.
std::uint64_t ms_of_frames(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * 1000 / rate);
}

bool send_stereo(audio::ChunkSender& sender, std::vector<std::int32_t> samples) {
    return sender.send(audio::AudioChunk{std::move(samples), 2});
}

class Pipeline {
  public:
    Pipeline(audio::ProbeResult source, PipelineRun run, const PipelineLabels& labels)
        : source_(std::move(source)),
          sender_(std::move(run.sender)),
          shared_(std::move(run.shared)),
          cents_(run.cents),
          output_rate_(run.output_rate),
          labels_(labels) {}

    std::expected<void, std::string> run() {
        const std::uint32_t rate = source_.sample_rate;
        if (rate == 0) {
            return std::unexpected(std::string("Source sample rate is 0"));
        }
        if (source_.n_frames) {
            shared_->duration_ms.store(ms_of_frames(*source_.n_frames, rate));
        }
        const std::string note = rate != output_rate_ ? fmt::format(" → {}Hz", output_rate_) : "";
        log::out("{}",
                 labels_.decoding_line(rate, source_.channels, shared_->duration_ms.load(), note));
        RetuneChain chain({source_.channels, rate, output_rate_, cents_}, labels_.prefix);
        clock_ = PlaybackClock();

        for (;;) {
            if (shared_->stopped.load()) {
                return {};
            }
            take_seek_request();
            auto packet = source_.format.next_packet();
            if (!packet) {
                log::err("{} Packet: {}", labels_.prefix, packet.error());
                return {};
            }
            if (!*packet) {
                break;
            }
            shared_->position_ms.store(clock_.elapsed_ms());
            auto decoded = source_.decoder.decode(**packet);
            if (!decoded) {
                if (cut_off_at_the_end()) {
                    break;
                }
                return std::unexpected(fmt::format("Decode: {}", decoded.error()));
            }
            auto samples = audio::extract_pcm_samples(*decoded);
            if (!samples) {
                return std::unexpected(samples.error());
            }
            if (samples->empty()) {
                continue;
            }
            auto out = chain.process(*samples);
            if (out.empty()) {
                continue;
            }
            if (!send_stereo(*sender_, std::move(out))) {
                return {};
            }
        }
        end_of_track(chain);
        return {};
    }

  private:
    void take_seek_request() {
        const std::uint64_t target = shared_->seek_target_ms.exchange(0);
        if (target == 0) {
            return;
        }
        auto landed = source_.format.seek_accurate(target);
        if (!landed) {
            return;
        }
        source_.decoder.reset();
        const std::uint64_t position = ms_of_frames(landed->actual_ts, source_.sample_rate);
        shared_->position_ms.store(position);
        clock_.rebase_to(position);
    }

    // FFmpeg hands the cut-off tail of a source that ends mid-packet (a download that broke off)
    // to the decoder as one last packet, which then fails. Such a packet, followed directly by
    // the end of the data, is the end of the data too: what arrived before it has played.
    bool cut_off_at_the_end() {
        auto next = source_.format.next_packet();
        return next && !*next;
    }

    void end_of_track(RetuneChain& chain) {
        for (auto& piece : chain.flush()) {
            (void)send_stereo(*sender_, std::move(piece));  // a failed send is no matter now
        }
        const std::uint64_t duration = shared_->duration_ms.load();
        log::out("{} Decode done — dropping sender for audio drain", labels_.prefix);
        sender_.reset();
        drain_known_duration(clock_, *shared_, duration, kDrainMargin);
        log::out("{} Playback complete", labels_.prefix);
        shared_->stopped.store(true);
    }

    audio::ProbeResult source_;
    std::optional<audio::ChunkSender> sender_;
    std::shared_ptr<PlaybackShared> shared_;
    double cents_;
    std::uint32_t output_rate_;
    const PipelineLabels& labels_;
    PlaybackClock clock_;
};

}  // namespace

std::expected<void, std::string> run_decode_pipeline(audio::ProbeResult source, PipelineRun run,
                                                     const PipelineLabels& labels) {
    return Pipeline(std::move(source), std::move(run), labels).run();
}

}  // namespace velutone::playback
