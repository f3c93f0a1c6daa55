// Owning handles for the FFmpeg objects this program uses, and FFmpeg's error text. Every FFmpeg
// object is held in one of these from the moment it is created. Only the type names are declared
// here, so headers can hold handles without pulling in FFmpeg's own headers.
#pragma once

#include <cstddef>

#include <memory>
#include <string>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVIOContext;
struct SwrContext;
}

namespace velutone::audio::ffmpeg {

struct FormatContextDeleter {
    void operator()(AVFormatContext* ctx) const;
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* ctx) const;
};
struct PacketDeleter {
    void operator()(AVPacket* pkt) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
// An AVIOContext made by avio_alloc_context; its buffer (which FFmpeg may have replaced) goes
// with it.
struct IoContextDeleter {
    void operator()(AVIOContext* io) const;
};
struct SwrContextDeleter {
    void operator()(SwrContext* swr) const;
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;

// A fresh, empty packet or frame; never null (allocation failure aborts like `new`).
PacketPtr make_packet();
FramePtr make_frame();

// No single FFmpeg allocation may be larger than this. Container headers state sizes that a
// reader allocates before it reads a byte of the data: a 278-byte WAV file can ask for 1.9 GB.
inline constexpr std::size_t kMaxAllocationBytes = 64 * 1024 * 1024;

// FFmpeg's process-wide settings, made once (idempotent, thread-safe) before anything is opened:
// its own log output off (the program prints only its own diagnostics) and the allocation cap
// above, so that such a header fails the probe instead of taking the memory.
void silence_logging();

// FFmpeg's description of an error code ("Invalid data found when processing input").
std::string error_text(int err);

}  // namespace velutone::audio::ffmpeg
