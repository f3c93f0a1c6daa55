#include "audio/decoder.hpp"

#include "audio/ffmpeg_limits.hpp"
#include "audio/format_bounds.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <new>

namespace velutone::audio {

// ---- MediaSourceStream -------------------------------------------------------------------------

struct MediaSourceStream::State {
    std::unique_ptr<ByteSource> source;
    std::optional<std::string> read_error;  // the source's first read failure
    bool seekable = false;
    ffmpeg::IoContextPtr io;
};

namespace {

int read_source(void* opaque, std::uint8_t* buf, int size) {
    auto* state = static_cast<MediaSourceStream::State*>(opaque);
    if (state->read_error)
        return AVERROR(EIO);
    auto n = state->source->read({buf, static_cast<std::size_t>(size)});
    if (!n) {
        state->read_error = n.error();
        return AVERROR(EIO);
    }
    if (*n == 0)
        return AVERROR_EOF;
    return static_cast<int>(*n);
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
    auto* state = static_cast<MediaSourceStream::State*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        const auto len = state->source->byte_len();
        return len ? static_cast<std::int64_t>(*len) : AVERROR(ENOSYS);
    }
    const SeekFrom from = whence == SEEK_SET   ? SeekFrom::Start
                          : whence == SEEK_END ? SeekFrom::End
                                               : SeekFrom::Current;
    auto pos = state->source->seek(from, offset);
    if (!pos)
        return AVERROR(EIO);
    return static_cast<std::int64_t>(*pos);
}

}  // namespace

MediaSourceStream::MediaSourceStream(std::unique_ptr<ByteSource> source, std::size_t buffer_size)
    : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
    if (buffer == nullptr)
        throw std::bad_alloc();
    const bool seekable = state_->seekable = state_->source->is_seekable();
    AVIOContext* io = avio_alloc_context(buffer, static_cast<int>(buffer_size), 0, state_.get(),
                                         read_source, nullptr, seek_source);
    if (io == nullptr) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
    state_->io.reset(io);
}

MediaSourceStream::~MediaSourceStream() = default;
MediaSourceStream::MediaSourceStream(MediaSourceStream&&) noexcept = default;
MediaSourceStream& MediaSourceStream::operator=(MediaSourceStream&&) noexcept = default;

// ---- FormatReader ------------------------------------------------------------------------------

FormatReader::FormatReader(MediaSourceStream stream, ffmpeg::FormatContextPtr ctx, int stream_index,
                           std::uint32_t sample_rate)
    : stream_(std::move(stream)),
      ctx_(std::move(ctx)),
      stream_index_(stream_index),
      sample_rate_(sample_rate) {}

FormatReader::FormatReader(FormatReader&&) noexcept = default;
FormatReader& FormatReader::operator=(FormatReader&& other) noexcept {
    if (this != &other) {
        ctx_.reset();  // close the container before the I/O context it reads through goes
        stream_ = std::move(other.stream_);
        ctx_ = std::move(other.ctx_);
        stream_index_ = other.stream_index_;
        sample_rate_ = other.sample_rate_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}
FormatReader::~FormatReader() {
    ctx_.reset();  // before the I/O context it reads through
}

std::string FormatReader::failure_text(int err) const {
    const auto& read_error = stream_.state_->read_error;
    return read_error ? *read_error : ffmpeg::error_text(err);
}

std::expected<std::optional<Packet>, std::string> FormatReader::read_packet() {
    auto pkt = ffmpeg::make_packet();
    for (;;) {
        const int ret = av_read_frame(ctx_.get(), pkt.get());
        // Once the source has failed, what FFmpeg still hands out is at best the partial packet
        // its parser held when the data broke off: report the source's failure instead.
        if (stream_.state_->read_error)
            return std::unexpected(*stream_.state_->read_error);
        if (ret < 0) {
            if (ret == AVERROR_EOF)
                return std::nullopt;
            return std::unexpected(ffmpeg::error_text(ret));
        }
        if (pkt->stream_index == stream_index_) {
            return Packet(std::move(pkt), static_cast<std::uint32_t>(stream_index_));
        }
        av_packet_unref(pkt.get());
    }
}

std::expected<std::optional<Packet>, std::string> FormatReader::next_packet() {
    if (pending_) {
        std::optional<Packet> packet = std::move(pending_);
        pending_.reset();
        return packet;
    }
    return read_packet();
}

namespace {

// Signed 64-bit sums and rescalings that stop at the ends of the range instead of overflowing:
// seek targets come from the page unchecked, and timestamps from the file.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return difference;
}

// `value` (not negative) from time base `from` to `to`; FFmpeg answers INT64_MIN when the result
// does not fit, which for a value that is not negative is the top of the range.
std::int64_t rescale_up_to_max(std::int64_t value, AVRational from, AVRational to) {
    const std::int64_t r = av_rescale_q(value, from, to);
    return r == INT64_MIN ? INT64_MAX : r;
}

}  // namespace

std::uint64_t FormatReader::frames_from_start(std::int64_t pts) const {
    const AVStream* st = ctx_->streams[stream_index_];
    if (st->start_time != AV_NOPTS_VALUE)
        pts = saturating_sub(pts, st->start_time);
    if (pts <= 0)
        return 0;
    return static_cast<std::uint64_t>(
        rescale_up_to_max(pts, st->time_base, AVRational{1, static_cast<int>(sample_rate_)}));
}

std::expected<SeekedTo, std::string> FormatReader::seek_accurate(std::uint64_t target_ms) {
    // FFmpeg would emulate a seek on a stream by reading forward through it; refuse instead, so
    // that playback goes on from where it was.
    if (!stream_.state_->seekable)
        return std::unexpected("Source is not seekable");
    AVStream* st = ctx_->streams[stream_index_];
    const AVRational frame_base{1, static_cast<int>(sample_rate_)};
    const auto ms = static_cast<std::int64_t>(std::min<std::uint64_t>(target_ms, INT64_MAX));
    const std::int64_t required = rescale_up_to_max(ms, AVRational{1, 1000}, frame_base);
    SeekedTo seeked;
    seeked.required_ts = static_cast<std::uint64_t>(required);
    std::int64_t ts = rescale_up_to_max(required, frame_base, st->time_base);
    if (st->start_time != AV_NOPTS_VALUE)
        ts = saturating_add(ts, st->start_time);

    pending_.reset();
    // While the source's length is unknown (a download still under way) FFmpeg cannot search the
    // file for the time; a seek index in the container (a FLAC seek table) still leads to it, so
    // FFmpeg may use one then. It lands on an index point at or before the time; the packets
    // before the one that holds the time are skipped below.
    const bool length_known = stream_.state_->source->byte_len().has_value();
    if (!length_known)
        ctx_->flags |= AVFMT_FLAG_FAST_SEEK;
    const int ret = avformat_seek_file(ctx_.get(), stream_index_, INT64_MIN, ts, ts, 0);
    if (!length_known)
        ctx_->flags &= ~AVFMT_FLAG_FAST_SEEK;
    if (ret < 0)
        return std::unexpected(failure_text(ret));

    // Read up to the first packet that holds the time, to learn where the reader landed; it is
    // handed out by the next `next_packet`. A time past the last packet lands at the end of the
    // data: where the last packet ends, and the next `next_packet` reports the end.
    seeked.actual_ts = seeked.required_ts;
    // Where the data ends, as far as known: the end of the last packet skipped, else the
    // container's length of the track.
    std::optional<std::int64_t> end_of_data;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        end_of_data =
            saturating_add(st->duration, st->start_time != AV_NOPTS_VALUE ? st->start_time : 0);
    }
    for (;;) {
        auto next = read_packet();
        if (!next || !*next) {
            if (end_of_data)
                seeked.actual_ts = std::min(seeked.required_ts, frames_from_start(*end_of_data));
            break;
        }
        const AVPacket* pkt = (*next)->raw();
        const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pts != AV_NOPTS_VALUE && pkt->duration > 0) {
            const std::int64_t packet_end = saturating_add(pts, pkt->duration);
            if (packet_end <= ts) {
                end_of_data = packet_end;
                continue;
            }
        }
        if (pts != AV_NOPTS_VALUE)
            seeked.actual_ts = frames_from_start(pts);
        pending_ = std::move(**next);
        break;
    }
    return seeked;
}

// ---- Decoder -----------------------------------------------------------------------------------

std::size_t AudioBuffer::frames() const {
    std::size_t n = 0;
    for (const auto& part : parts_)
        n += static_cast<std::size_t>(part->nb_samples);
    return n;
}

Decoder::Decoder(ffmpeg::CodecContextPtr ctx) : ctx_(std::move(ctx)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

std::expected<AudioBuffer, std::string> Decoder::decode(const Packet& packet) {
    int ret = avcodec_send_packet(ctx_.get(), packet.raw());
    if (ret < 0 && ret != AVERROR_EOF)
        return std::unexpected(ffmpeg::error_text(ret));
    std::vector<ffmpeg::FramePtr> parts;
    for (;;) {
        auto frame = ffmpeg::make_frame();
        ret = avcodec_receive_frame(ctx_.get(), frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0)
            return std::unexpected(ffmpeg::error_text(ret));
        parts.push_back(std::move(frame));
    }
    return AudioBuffer(std::move(parts));
}

void Decoder::reset() {
    avcodec_flush_buffers(ctx_.get());
}

// ---- probe_and_open ----------------------------------------------------------------------------

namespace detail {

TrackParams track_params(const AVStream& stream, bool duration_is_estimate) {
    const AVCodecParameters& par = *stream.codecpar;
    TrackParams params;
    if (par.sample_rate > 0)
        params.sample_rate = static_cast<std::uint32_t>(par.sample_rate);
    if (par.ch_layout.nb_channels > 0) {
        params.channels = static_cast<std::uint16_t>(par.ch_layout.nb_channels);
    }
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && !duration_is_estimate &&
        stream.time_base.num > 0 && stream.time_base.den > 0) {
        params.n_frames = static_cast<std::uint64_t>(
            av_rescale_q(stream.duration, stream.time_base,
                         AVRational{1, static_cast<int>(params.sample_rate)}));
    }
    return params;
}

}  // namespace detail

namespace {

// The track's channel count as stated, before the narrowing to the chain's 16 bits; 2 when none
// is stated.
std::uint32_t stated_channels(const AVStream& stream) {
    const int n = stream.codecpar->ch_layout.nb_channels;
    return n > 0 ? static_cast<std::uint32_t>(n) : 2;
}

std::expected<ffmpeg::CodecContextPtr, std::string> open_codec(const AVStream& stream) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        return std::unexpected(
            fmt::format("unsupported codec: {}", avcodec_get_name(stream.codecpar->codec_id)));
    }
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        throw std::bad_alloc();
    int ret = avcodec_parameters_to_context(ctx.get(), stream.codecpar);
    if (ret < 0)
        return std::unexpected(ffmpeg::error_text(ret));
    ctx->pkt_timebase = stream.time_base;
    ret = avcodec_open2(ctx.get(), codec, nullptr);
    if (ret < 0)
        return std::unexpected(ffmpeg::error_text(ret));
    return ctx;
}

}  // namespace

std::expected<ProbeResult, std::string> probe_and_open(MediaSourceStream stream,
                                                       std::string_view extension_hint) {
    ffmpeg::silence_logging();
    MediaSourceStream::State& state = *stream.state_;
    auto probe_failure = [&](int err) {
        return std::unexpected("Failed to probe format: " +
                               (state.read_error ? *state.read_error : ffmpeg::error_text(err)));
    };

    // The probe scores a matching file-name extension, which is how the hint is given. A match
    // on the extension alone (FFmpeg's lowest scores, "misdetection possible") does not count as
    // recognising the container: random bytes named .flac are not a FLAC file.
    const std::string url = fmt::format("source.{}", extension_hint);
    const AVInputFormat* format = nullptr;
    int ret = av_probe_input_buffer2(state.io.get(), &format, url.c_str(), nullptr, 0, 0);
    if (ret < 0)
        return probe_failure(ret);
    if (ret < AVPROBE_SCORE_RETRY)
        return probe_failure(AVERROR_INVALIDDATA);
    if (!ffmpeg::is_playable(*format)) {
        return std::unexpected(
            fmt::format("Failed to probe format: unsupported container ({})", format->name));
    }

    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr)
        throw std::bad_alloc();
    ffmpeg::FormatContextPtr owner(raw);
    if (!ffmpeg::limit_container(*raw, ""))
        throw std::bad_alloc();
    ffmpeg::refuse_nested_opens(*raw);
    raw->pb = state.io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    owner.release();  // avformat_open_input frees the context when it fails
    ret = avformat_open_input(&raw, url.c_str(), format, nullptr);
    if (ret < 0)
        return probe_failure(ret);  // FFmpeg freed the context
    ffmpeg::FormatContextPtr ctx(raw);
    ret = avformat_find_stream_info(ctx.get(), nullptr);
    if (ret < 0)
        return probe_failure(ret);

    const int index = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return std::unexpected("No audio track found");
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (static_cast<int>(i) != index)
            ctx->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream& track = *ctx->streams[index];
    const auto params =
        detail::track_params(track, ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE);
    if (auto refused = check_source_format(params.sample_rate, stated_channels(track)); !refused)
        return std::unexpected(refused.error());

    auto codec = open_codec(track);
    if (!codec)
        return std::unexpected("Failed to create decoder: " + codec.error());

    return ProbeResult{
        .n_frames = params.n_frames,
        .format = FormatReader(std::move(stream), std::move(ctx), index, params.sample_rate),
        .decoder = Decoder(std::move(*codec)),
        .track_id = static_cast<std::uint32_t>(index),
        .sample_rate = params.sample_rate,
        .channels = params.channels,
    };
}

}  // namespace velutone::audio
