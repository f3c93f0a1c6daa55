// What every device stream of the audio host shares, whichever library drives it: the buffer it
// asks for, the silent start, the device thread's priority, and one call of the data callback
// with its faults turned into a failed stream.
//
// Threads: `render_block` runs on the stream's device thread only.
#pragma once

#include "platform/audio_device.hpp"

#include <span>
#include <string>

namespace velutone::platform {

// The libraries take any buffer size, so the default here is 10 ms per callback, with at most
// four buffers (40 ms) queued in the server at every rate. Smaller server queues underrun on a
// busy machine at high rates; longer callbacks outpace a just-started chunk channel.
inline constexpr unsigned kDefaultBufferMs = 10;
inline constexpr unsigned kServerBuffers = 4;

unsigned default_buffer_frames(unsigned sample_rate);

struct StreamCallbacks {
    DataCallback data;
    ErrorCallback error;
    unsigned channels = 2;
    // A new stream's first buffers are silence, without calling the data callback: a server asks
    // a new stream for its whole queue at once, and back-to-back callbacks would drain the
    // just-filled chunk channel faster than its source can refill it (8 chunks of 512 frames are
    // 21 ms at 192 kHz), leaving a gap early in the sound. From then on every callback waits for
    // the room that playing frees. The backend sets it to the buffers that its server's queue
    // holds, which may be more than were asked for.
    unsigned silent_start = kServerBuffers;
    bool realtime_asked = false;
    // Set by the first stream error: the data callback is not called again, and the error is
    // told once.
    bool failed = false;
    // Set by a backend while it starts the stream: an error then is kept in `start_error`, not
    // told, and the start answers it.
    bool starting = false;
    std::string start_error;
};

enum class BlockResult { played, abort };

// Fills `buffer` for the device: silence while starting or once failed, else the data callback.
// A data callback that throws fails the stream as a lost device does (told once, then aborted).
BlockResult render_block(StreamCallbacks& callbacks, std::span<float> buffer);

// Tells the stream's error once (or keeps it for the start, see `starting`); later errors of a
// failed stream are dropped.
void report_stream_error(StreamCallbacks& callbacks, const std::string& description);

}  // namespace velutone::platform
