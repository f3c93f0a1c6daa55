// The live stream's decode thread: the ring's bytes, opened as Ogg, to chunks for the output.
//
// Per packet, after checking the stop token: decode, convert to chain samples, bring to stereo
// (mono duplicated; more channels folded down), convert the rate when the source's differs from
// the output's, add the Schumann clicks while they are on, send. A full channel blocks the send
// (the only pacing). The end of the data, a packet error, the stop or a closed channel ends the
// loop with "[Stream] Decoder thread stopped"; a source that cannot be opened, a packet that
// cannot be decoded or a buffer that cannot be converted ends the thread at once without a line.
// Either way the sender is dropped on the way out, so the output plays what is queued and ends.
// The converter is never flushed.
//
// The page learns of it through "stream-state" (stream/state_event.hpp): `start_decode_thread`
// sends "playing" before the thread runs, and the thread, once it has ended by itself (not by a
// stop or a later start), sends "ended" with the reason: the ring's ("Stream ended", "Timeout",
// the body error), the output's "Audio output closed", or the failure message.
//
// The stream is a chain of links (one per song), and a link may come in another sample rate or
// channel count than the one before: each decoded frame's own format is followed. A new format
// prints the two lines below again for it and brings its own stereo fold and, when the rate
// changed, its own converter; what the previous converter still held is sent first, so the links
// meet without a gap. A frame in a format outside `audio::check_source_format` ends the thread
// with that check's message, before anything is built for it.
//
// Lines (standard output): "[Stream] Decoding: {rate}Hz, {ch} ch → output {rate}Hz (passthrough)"
// or "... (resampling)" followed by "[Stream] Sinc resampler: {in}→{out} Hz (ratio {:.4f})".
//
// Threads: `start_decode_thread` runs on the command's task and starts an unnamed, detached
// thread that runs `run_decode_thread`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "audio/chunk_channel.hpp"
#include "command_context.hpp"
#include "stream/reader.hpp"
#include "stream/stop_token.hpp"

namespace velutone::stream {

// How the thread's body ended: why, in the page's words (unused after a stop), and whether it
// was a failure (ended at once without its line).
struct DecodeEnd {
    std::string reason;
    bool failed = false;
};

// The thread's body.
DecodeEnd run_decode_thread(StreamReader ring, StopToken stop, audio::ChunkSender sender,
                            std::uint32_t output_rate);

// Fails only when the thread cannot be started: "Failed to spawn decode thread: {}". `emit`
// (may be empty) receives the "stream-state" events.
std::expected<void, std::string> start_decode_thread(StreamReader ring, StopToken stop,
                                                     audio::ChunkSender sender,
                                                     std::uint32_t output_rate, EventSink emit);

}  // namespace velutone::stream
