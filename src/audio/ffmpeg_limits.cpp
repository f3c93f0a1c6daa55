/*
 * Applies the playable-container and protocol limits to FFmpeg contexts, checks a probed format
 * against the same list, and replaces a context's open hook with one that always fails.
 */
#include "audio/ffmpeg_limits.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace velutone::audio::ffmpeg {

namespace {

// Leaves no I/O context behind and answers EPERM, so the container's nested open fails.
int refuse_open(AVFormatContext*, AVIOContext** pb, const char*, int, AVDictionary**) {
    *pb = nullptr;
    return AVERROR(EPERM);
}

}  // namespace

bool is_playable(const AVInputFormat& format) {
    return format.name != nullptr && av_match_list(format.name, kPlayableContainers, ',') > 0;
}

bool limit_container(AVFormatContext& ctx, const char* protocols) {
    return av_opt_set(&ctx, "format_whitelist", kPlayableContainers, 0) >= 0 &&
           av_opt_set(&ctx, "protocol_whitelist", protocols, 0) >= 0;
}

void refuse_nested_opens(AVFormatContext& ctx) {
    ctx.io_open = refuse_open;
}

}  // namespace velutone::audio::ffmpeg
