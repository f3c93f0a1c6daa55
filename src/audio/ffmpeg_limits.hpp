// The limits every FFmpeg container context of this program is opened with.
//
// FFmpeg knows many containers, and some of them (playlists, concatenation scripts, references
// to other files) make it open further files and URLs by itself while it reads one "file". The
// program plays only the containers below, and no container may open anything: the only bytes
// read are those of the program's own open of the source.
//
// Threads: any; each call touches only the context it is given.
#pragma once

extern "C" {
struct AVFormatContext;
struct AVInputFormat;
}

namespace velutone::audio::ffmpeg {

// FFmpeg's demuxers of the containers the program plays, in FFmpeg's list form: FLAC, WAV,
// AIFF, Ogg, MPEG audio, ISO MP4 (m4a), ADTS AAC and Matroska/WebM.
inline constexpr const char* kPlayableContainers = "flac,wav,aiff,ogg,mp3,mov,aac,matroska";

// Whether `format` is one of the playable containers.
bool is_playable(const AVInputFormat& format);

// Before `ctx` is opened: only the playable containers, and only the protocols in `protocols`
// (FFmpeg's comma-separated list; "" allows none, for contexts that read through the program's
// own I/O context). Answers false when FFmpeg could not store the settings (out of memory).
bool limit_container(AVFormatContext& ctx, const char* protocols);

// Every further open that a container of `ctx` asks for fails. Set it before opening a context
// that reads through the program's own I/O context, or right after the open of a context that
// opened its source itself.
void refuse_nested_opens(AVFormatContext& ctx);

}  // namespace velutone::audio::ffmpeg
