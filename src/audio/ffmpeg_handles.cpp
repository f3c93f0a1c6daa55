/*
 * Implements the deleters, allocators and process-wide settings declared in the header. Each
 * deleter passes FFmpeg's free function the address of its local copy. The allocators turn a null
 * from FFmpeg into std::bad_alloc. `silence_logging` applies its settings once, however many
 * threads call it.
 */
#include "audio/ffmpeg_handles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <mutex>
#include <new>

namespace velutone::audio::ffmpeg {

void FormatContextDeleter::operator()(AVFormatContext* ctx) const {
    avformat_close_input(&ctx);
}
void CodecContextDeleter::operator()(AVCodecContext* ctx) const {
    avcodec_free_context(&ctx);
}
void PacketDeleter::operator()(AVPacket* pkt) const {
    av_packet_free(&pkt);
}
void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void IoContextDeleter::operator()(AVIOContext* io) const {
    // `avio_context_free` does not release the I/O buffer, so the buffer is freed here first. The
    // buffer is read from the context because FFmpeg may have replaced it.
    if (io != nullptr)
        av_freep(&io->buffer);
    avio_context_free(&io);
}

void SwrContextDeleter::operator()(SwrContext* swr) const {
    swr_free(&swr);
}

PacketPtr make_packet() {
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr)
        throw std::bad_alloc();
    return PacketPtr(pkt);
}

FramePtr make_frame() {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr)
        throw std::bad_alloc();
    return FramePtr(frame);
}

void silence_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(kMaxAllocationBytes);
    });
}

std::string error_text(int err) {
    // The buffer is zero-filled so the returned text is always terminated.
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

}  // namespace velutone::audio::ffmpeg
