#include "playback/decode_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "audio/decoded_format.hpp"
#include "audio/format_bounds.hpp"
#include "log.hpp"
#include "playback/playback_clock.hpp"
#include "playback/retune_chain.hpp"

namespace velutone::playback {

namespace {

// Whole milliseconds of `frames` at `rate` Hz, without the product overflowing.
std::uint64_t ms_of_frames(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * 1000 / rate);
}

class Pipeline {
  public:
    Pipeline(audio::ProbeResult source, PipelineRun run, const PipelineLabels& labels)
        : source_(std::move(source)),
          sender_(std::move(run.sender)),
          shared_(std::move(run.shared)),
          cents_(run.cents),
          output_rate_(run.output_rate),
          cut_short_(std::move(run.cut_short)),
          labels_(labels) {}

    std::expected<void, std::string> run() {
        const std::uint32_t rate = source_.sample_rate;
        if (rate == 0) {
            return std::unexpected(std::string("Source sample rate is 0"));
        }
        if (source_.n_frames) {
            shared_->duration_ms.store(ms_of_frames(*source_.n_frames, rate));
        }
        playing_ = {rate, source_.channels};
        print_decoding_line();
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
            for (auto& run : audio::split_by_format(*decoded, playing_)) {
                if (run.format != playing_) {
                    if (auto switched = switch_format(chain, run.format); !switched) {
                        return switched;
                    }
                }
                auto samples = audio::extract_pcm_samples(run.buffer);
                if (!samples) {
                    return std::unexpected(samples.error());
                }
                if (samples->empty()) {
                    continue;
                }
                auto out = chain.process(*samples);
                if (!out.empty() && !send_stereo(std::move(out))) {
                    return {};
                }
            }
        }
        end_of_track(chain);
        return {};
    }

  private:
    // Sends stereo samples and notes when the output will have played them: the device plays in
    // real time and, with nothing queued, silence, so the sent audio follows from now on.
    bool send_stereo(std::vector<std::int32_t> samples) {
        const auto frames = static_cast<std::int64_t>(samples.size() / 2);
        if (!sender_->send(audio::AudioChunk{std::move(samples), 2})) {
            return false;
        }
        if (output_rate_ > 0) {
            sound_ends_ = std::max(sound_ends_, PlaybackClock::Clock::now()) +
                          std::chrono::microseconds(frames * 1'000'000 / output_rate_);
        }
        return true;
    }

    void print_decoding_line() const {
        const std::string note = playing_.sample_rate != output_rate_
                                     ? fmt::format(" → {}Hz", output_rate_)
                                     : std::string();
        log::out("{}", labels_.decoding_line(playing_.sample_rate,
                                             static_cast<std::uint16_t>(playing_.channels),
                                             shared_->duration_ms.load(), note));
    }

    // The next link of a chained source, in another format: what the chain still holds of the
    // old one is sent, then the chain is rebuilt for the new one.
    std::expected<void, std::string> switch_format(RetuneChain& chain, audio::DecodedFormat next) {
        if (auto served = audio::check_source_format(next.sample_rate, next.channels); !served) {
            return std::unexpected(served.error());
        }
        if (next.channels > std::numeric_limits<std::uint16_t>::max()) {
            return std::unexpected(fmt::format("Unsupported channel count {}", next.channels));
        }
        playing_ = next;
        print_decoding_line();
        for (auto& piece :
             chain.switch_source(static_cast<std::uint16_t>(next.channels), next.sample_rate)) {
            (void)send_stereo(std::move(piece));  // a closed output ends the next send
        }
        return {};
    }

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
            (void)send_stereo(std::move(piece));  // a failed send is no matter now
        }
        const std::uint64_t duration = shared_->duration_ms.load();
        log::out("{} Decode done — dropping sender for audio drain", labels_.prefix);
        sender_.reset();
        if (cut_short_ && cut_short_()) {
            // Nothing more will come: the track ends once what was sent has played.
            drain_wait(
                clock_, *shared_,
                [&](std::uint64_t e) { return duration > 0 ? std::min(e, duration) : e; },
                [&](std::uint64_t) { return PlaybackClock::Clock::now() >= sound_ends_; });
        } else {
            drain_known_duration(clock_, *shared_, duration, kDrainMargin);
        }
        log::out("{} Playback complete", labels_.prefix);
        shared_->stopped.store(true);
    }

    audio::ProbeResult source_;
    std::optional<audio::ChunkSender> sender_;
    std::shared_ptr<PlaybackShared> shared_;
    double cents_;
    std::uint32_t output_rate_;
    std::function<bool()> cut_short_;
    const PipelineLabels& labels_;
    PlaybackClock clock_;
    audio::DecodedFormat playing_;                   // the format of the frames playing now
    PlaybackClock::Clock::time_point sound_ends_{};  // when the audio sent so far has played
};

}  // namespace

std::expected<void, std::string> run_decode_pipeline(audio::ProbeResult source, PipelineRun run,
                                                     const PipelineLabels& labels) {
    return Pipeline(std::move(source), std::move(run), labels).run();
}

}  // namespace velutone::playback
