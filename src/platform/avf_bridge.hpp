// The asset-reader bridge: four plain C functions that open the first audio track of an m4a or
// aac file and deliver it as interleaved little-endian 32-bit floats at the file's own sample
// rate and channel count, in chunks as the decoder produces them. It cannot seek.
//
// This build implements them over FFmpeg. Failures and progress go to the system log (syslog(3))
// as "[AVF] ..." lines; callers see only a null handle or a 0 result.
//
// A handle is used by one thread at a time and may move between threads; each call is
// self-contained (no thread-local state).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AvfHandle AvfHandle;

// Opens `path` (UTF-8, NUL-terminated) for reading. On success writes the sample rate, channel
// count and duration in milliseconds (0 when not known) and answers a handle; on failure answers
// null and writes nothing. Only the file itself is read, and only when it is one of the
// containers the program plays (audio/ffmpeg_limits.hpp); a playlist or script names nothing
// that is then opened.
AvfHandle* avf_open(const char* path, uint32_t* sample_rate, uint16_t* channels,
                    uint64_t* duration_ms);

// Delivers the next chunk: answers 1 with `*samples` pointing at a newly allocated array of
// `*count` floats (release it with avf_free_chunk), or 0 with `*samples` null and `*count` 0 at
// the end of the file or on any failure (not told apart).
int avf_read_chunk(AvfHandle* handle, float** samples, size_t* count);

// Releases a chunk; null is ignored.
void avf_free_chunk(float* samples);

// Stops reading and releases everything the handle holds; null is ignored.
void avf_close(AvfHandle* handle);

#ifdef __cplusplus
}
#endif
