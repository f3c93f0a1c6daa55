/*
 * Wraps a sinc resampler that works on fixed chunks of planar doubles. process splits interleaved
 * chain integers into per-channel buffers, runs every whole chunk through the resampler and
 * interleaves the results back; a partial chunk waits in the buffers for the next call. flush pads
 * the held remainder with zeros to one chunk. drain feeds silence until the output reaches the
 * length due for the input received, and uses the counts of frames in and out to cut the surplus.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <cmath>

#include "audio/sample_format.hpp"
#include "log.hpp"

namespace velutone::audio {

// Zero channels is treated as one, both for the resampler and for the buffer layout.
SincResampler::SincResampler(std::uint32_t input_rate, std::uint32_t output_rate,
                             std::size_t channels)
    : resampler_(input_rate, output_rate, std::max<std::size_t>(channels, 1), kChunkSize),
      channels_(std::max<std::size_t>(channels, 1)) {
    input_buffers_.resize(channels_);
    for (auto& buffer : input_buffers_)
        buffer.reserve(2 * kChunkSize);
    output_buffers_.assign(channels_, std::vector<double>(resampler_.max_output_frames()));
    log::out("[Resampler] Created: {}→{} Hz, ratio {:.6f}, chunk_size {}", input_rate, output_rate,
             resampler_.ratio(), chunk_size_);
}

std::vector<std::int32_t> SincResampler::process(std::span<const std::int32_t> interleaved) {
    // A trailing partial frame in `interleaved` is ignored.
    const std::size_t frames = interleaved.size() / channels_;
    frames_in_ += frames;
    for (std::size_t c = 0; c < channels_; ++c) {
        auto& buffer = input_buffers_[c];
        const std::size_t base = buffer.size();
        buffer.resize(base + frames);
        for (std::size_t i = 0; i < frames; ++i) {
            buffer[base + i] = chain_to_f64(interleaved[i * channels_ + c]);
        }
    }

    // Every channel buffer has the same length, so channel 0 counts for all. For example, with
    // 2500 frames held and a chunk size of 1024, two chunks run and 452 frames wait.
    const std::size_t chunks = input_buffers_[0].size() / chunk_size_;
    std::vector<std::int32_t> out;
    out.reserve(chunks * resampler_.max_output_frames() * channels_);
    std::vector<std::span<const double>> in_spans(channels_);
    std::vector<std::span<double>> out_spans(channels_);
    for (std::size_t c = 0; c < channels_; ++c)
        out_spans[c] = output_buffers_[c];

    std::size_t consumed = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        for (std::size_t c = 0; c < channels_; ++c) {
            in_spans[c] = std::span<const double>(input_buffers_[c]).subspan(consumed, chunk_size_);
        }
        // consumed is advanced before the call, so a chunk that fails is erased along with the
        // ones before it.
        consumed += chunk_size_;
        auto produced = resampler_.process_into(in_spans, out_spans);
        if (!produced) {
            log::err("[Resampler] Error: {}", produced.error());
            break;
        }
        const std::size_t base = out.size();
        out.resize(base + *produced * channels_);
        for (std::size_t c = 0; c < channels_; ++c) {
            const double* src = output_buffers_[c].data();
            for (std::size_t i = 0; i < *produced; ++i) {
                out[base + i * channels_ + c] = f64_to_chain(src[i]);
            }
        }
    }
    // Erasing once after the loop keeps the input spans valid while the chunks are processed.
    for (auto& buffer : input_buffers_) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    frames_out_ += out.size() / channels_;
    return out;
}

std::vector<std::int32_t> SincResampler::flush() {
    if (input_buffers_[0].empty())
        return {};
    // process leaves fewer frames than one chunk, so the fill is at least 1; the zeros are not
    // counted in frames_in_.
    const std::size_t fill = chunk_size_ - input_buffers_[0].size();
    for (auto& buffer : input_buffers_)
        buffer.resize(buffer.size() + fill, 0.0);
    return process({});
}

std::vector<std::int32_t> SincResampler::drain() {
    // Output frame k stands at input time k / ratio: the output of the input received ends
    // before frame ceil(frames_in × ratio). Silence pushes the held input through the filter's
    // look-ahead; what it produces beyond that point is cut off.
    const auto due = static_cast<std::uint64_t>(
        std::ceil(static_cast<double>(frames_in_) * resampler_.ratio() - 1e-9));
    const std::uint64_t real_in = frames_in_;
    std::vector<std::int32_t> out;
    // At most three chunks of silence are fed, stopping once the output reaches due. With
    // frames_in 1000 and ratio 2.0, due is 2000; the 1e-9 keeps such exact products from rounding
    // up.
    for (int pass = 0; pass < 3 && frames_out_ < due; ++pass) {
        const std::size_t fill = chunk_size_ - input_buffers_[0].size();
        for (auto& buffer : input_buffers_)
            buffer.resize(buffer.size() + fill, 0.0);
        auto piece = process({});
        out.insert(out.end(), piece.begin(), piece.end());
    }
    // Frames delivered before this drain, since every pass added its output to frames_out_.
    const std::uint64_t before = frames_out_ - out.size() / channels_;
    // For example, with before at 1500, due at 2000 and 1024 frames drained, keep is 500 and the
    // rest is cut.
    const std::uint64_t keep = due > before ? due - before : 0;
    if (out.size() / channels_ > keep)
        out.resize(static_cast<std::size_t>(keep) * channels_);
    frames_in_ = real_in;
    // frames_out_ counts only the kept frames, so it ends at due when enough was produced.
    frames_out_ = before + out.size() / channels_;
    return out;
}

}  // namespace velutone::audio
