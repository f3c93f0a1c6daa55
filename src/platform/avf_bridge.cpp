// The asset-reader bridge over FFmpeg. The system asset reader's steps map onto FFmpeg like
// this, and each failure logs the line of the step it stands for:
//   asset from the file            avformat_open_input        "[AVF] Cannot create asset for %s"
//   the asset's audio tracks       av_find_best_stream        "[AVF] No audio track in %s"
//   asset reader (its error)       stream info and decoder    "[AVF] AVAssetReader error: %s"
//   track output with settings     the sample converter       "[AVF] Cannot add output"
//   start reading                  configuring the converter  "[AVF] startReading failed: %s"
// The converter turns every decoded frame into interleaved float32 at the announced rate and
// channel count, as the asset reader's output settings would.
#include "platform/avf_bridge.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <syslog.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/ffmpeg_handles.hpp"
#include "audio/ffmpeg_limits.hpp"
#include "log_escape.hpp"

namespace ffmpeg = velutone::audio::ffmpeg;

struct AvfHandle {
    ffmpeg::FormatContextPtr format;
    ffmpeg::CodecContextPtr codec;
    ffmpeg::SwrContextPtr converter;
    ffmpeg::PacketPtr packet;
    ffmpeg::FramePtr decoded;
    ffmpeg::FramePtr converted;
    int stream_index = -1;
    std::uint32_t sample_rate = 44100;
    std::uint16_t channels = 2;
    std::uint64_t duration_ms = 0;
    bool input_ended = false;  // the decoder has been told that no packet follows
    bool finished = false;     // nothing more will be delivered
};

namespace {

// The container's duration in whole milliseconds; 0 when it is not a finite, non-negative time.
std::uint64_t duration_ms_of(const AVFormatContext& ctx) {
    if (ctx.duration == AV_NOPTS_VALUE)
        return 0;
    const double seconds = static_cast<double>(ctx.duration) / AV_TIME_BASE;
    if (!std::isfinite(seconds) || seconds < 0.0)
        return 0;
    return static_cast<std::uint64_t>(seconds * 1000.0);
}

bool open_decoder(AvfHandle& h) {
    const AVStream* st = h.format->streams[h.stream_index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) {
        syslog(LOG_NOTICE, "[AVF] AVAssetReader error: no decoder for %s",
               avcodec_get_name(st->codecpar->codec_id));
        return false;
    }
    h.codec.reset(avcodec_alloc_context3(codec));
    int ret =
        h.codec ? avcodec_parameters_to_context(h.codec.get(), st->codecpar) : AVERROR(ENOMEM);
    if (ret >= 0) {
        h.codec->pkt_timebase = st->time_base;
        ret = avcodec_open2(h.codec.get(), codec, nullptr);
    }
    if (ret < 0) {
        syslog(LOG_NOTICE, "[AVF] AVAssetReader error: %s", ffmpeg::error_text(ret).c_str());
        return false;
    }
    return true;
}

bool open_converter(AvfHandle& h) {
    // Configured from the decoder's parameters; frames that differ reconfigure it (convert()).
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, h.channels);
    AVChannelLayout in_layout = h.codec->ch_layout;
    if (in_layout.nb_channels == 0)
        av_channel_layout_default(&in_layout, h.channels);
    const AVSampleFormat in_format =
        h.codec->sample_fmt != AV_SAMPLE_FMT_NONE ? h.codec->sample_fmt : AV_SAMPLE_FMT_FLTP;
    const int in_rate =
        h.codec->sample_rate > 0 ? h.codec->sample_rate : static_cast<int>(h.sample_rate);
    SwrContext* swr = nullptr;  // freed by swr_alloc_set_opts2 itself when it fails
    if (swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(h.sample_rate),
                            &in_layout, in_format, in_rate, 0, nullptr) < 0) {
        syslog(LOG_NOTICE, "[AVF] Cannot add output");
        return false;
    }
    h.converter.reset(swr);
    const int ret = swr_init(swr);
    if (ret < 0) {
        syslog(LOG_NOTICE, "[AVF] startReading failed: %s", ffmpeg::error_text(ret).c_str());
        return false;
    }
    return true;
}

// Converts h.decoded (or, with `frame` null, what the converter still holds) into a new chunk.
// Answers 1 with a chunk, 0 when the conversion gave nothing, -1 on a failure.
int convert(AvfHandle& h, const AVFrame* frame, float** samples, std::size_t* count) {
    AVFrame* out = h.converted.get();
    av_frame_unref(out);
    out->format = AV_SAMPLE_FMT_FLT;
    out->sample_rate = static_cast<int>(h.sample_rate);
    av_channel_layout_default(&out->ch_layout, h.channels);
    int ret = swr_convert_frame(h.converter.get(), out, frame);
    if (ret == AVERROR_INPUT_CHANGED) {
        ret = swr_config_frame(h.converter.get(), out, frame);
        if (ret >= 0)
            ret = swr_convert_frame(h.converter.get(), out, frame);
    }
    if (ret < 0)
        return -1;
    if (out->nb_samples <= 0)
        return 0;
    const std::size_t n = static_cast<std::size_t>(out->nb_samples) * h.channels;
    auto* chunk = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (chunk == nullptr)
        return -1;  // end the stream rather than write through null
    std::memcpy(chunk, out->data[0], n * sizeof(float));
    *samples = chunk;
    *count = n;
    return 1;
}

}  // namespace

extern "C" AvfHandle* avf_open(const char* path, uint32_t* sample_rate, uint16_t* channels,
                               uint64_t* duration_ms) {
    if (path == nullptr)
        return nullptr;
    ffmpeg::silence_logging();
    auto h = std::make_unique<AvfHandle>();

    // Only the playable containers, read from the file itself and nothing else.
    AVFormatContext* raw = avformat_alloc_context();
    const bool limited = raw != nullptr && ffmpeg::limit_container(*raw, "file");
    if (!limited)
        avformat_free_context(raw);
    if (!limited || avformat_open_input(&raw, path, nullptr, nullptr) < 0) {
        syslog(LOG_NOTICE, "[AVF] Cannot create asset for %s",
               velutone::log::escaped(path).c_str());
        return nullptr;  // a failed avformat_open_input frees the context itself
    }
    h->format.reset(raw);
    ffmpeg::refuse_nested_opens(*raw);
    int ret = avformat_find_stream_info(h->format.get(), nullptr);
    if (ret < 0) {
        syslog(LOG_NOTICE, "[AVF] AVAssetReader error: %s", ffmpeg::error_text(ret).c_str());
        return nullptr;
    }
    h->stream_index = av_find_best_stream(h->format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (h->stream_index < 0) {
        syslog(LOG_NOTICE, "[AVF] No audio track in %s", velutone::log::escaped(path).c_str());
        return nullptr;
    }
    for (unsigned i = 0; i < h->format->nb_streams; ++i) {
        if (static_cast<int>(i) != h->stream_index)
            h->format->streams[i]->discard = AVDISCARD_ALL;
    }
    // The track's own rate and channel count when its parameters state both, else 44100 Hz
    // stereo.
    const AVCodecParameters* par = h->format->streams[h->stream_index]->codecpar;
    if (par->sample_rate > 0 && par->ch_layout.nb_channels > 0) {
        h->sample_rate = static_cast<std::uint32_t>(par->sample_rate);
        h->channels = static_cast<std::uint16_t>(par->ch_layout.nb_channels);
    }
    if (!open_decoder(*h) || !open_converter(*h))
        return nullptr;
    h->packet = ffmpeg::make_packet();
    h->decoded = ffmpeg::make_frame();
    h->converted = ffmpeg::make_frame();
    h->duration_ms = duration_ms_of(*h->format);

    syslog(LOG_NOTICE, "[AVF] Opened: %uHz, %uch, %llums", h->sample_rate,
           static_cast<unsigned>(h->channels), static_cast<unsigned long long>(h->duration_ms));
    *sample_rate = h->sample_rate;
    *channels = h->channels;
    *duration_ms = h->duration_ms;
    return h.release();
}

extern "C" int avf_read_chunk(AvfHandle* h, float** samples, size_t* count) {
    *samples = nullptr;
    *count = 0;
    if (h == nullptr || h->finished)
        return 0;
    for (;;) {
        const int ret = avcodec_receive_frame(h->codec.get(), h->decoded.get());
        if (ret == 0) {
            const int got = convert(*h, h->decoded.get(), samples, count);
            av_frame_unref(h->decoded.get());
            if (got == 1)
                return 1;
            if (got < 0)
                break;
            continue;
        }
        if (ret == AVERROR_EOF) {
            // The decoder is drained; hand out what the converter still holds, then end.
            if (convert(*h, nullptr, samples, count) == 1)
                return 1;
            break;
        }
        if (ret != AVERROR(EAGAIN))
            break;  // a decoding failure ends the stream
        if (h->input_ended)
            break;
        const int read = av_read_frame(h->format.get(), h->packet.get());
        if (read < 0) {
            h->input_ended = true;
            avcodec_send_packet(h->codec.get(), nullptr);  // drain
            continue;
        }
        int sent = 0;
        if (h->packet->stream_index == h->stream_index) {
            sent = avcodec_send_packet(h->codec.get(), h->packet.get());
        }
        av_packet_unref(h->packet.get());
        if (sent < 0)
            break;
    }
    h->finished = true;
    return 0;
}

extern "C" void avf_free_chunk(float* samples) {
    std::free(samples);
}

extern "C" void avf_close(AvfHandle* handle) {
    if (handle == nullptr)
        return;
    delete handle;
    syslog(LOG_NOTICE, "[AVF] Closed");
}
