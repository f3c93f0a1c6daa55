// The decode pipeline of the on-demand and local sessions: from an opened source to retuned
// chunks in the output's channel, with seeking, the end-of-track flushes and the drain wait.
//
// Per packet: take a pending seek (swap `seek_target_ms` with 0; accurate seek, decoder reset,
// position and clock re-based to where the seek landed; a refused seek is ignored), read the
// packet, set `position_ms` from the playback clock, decode, extract the chain's samples, pass
// them through the `RetuneChain` and send them as a stereo `AudioChunk` (blocking while the
// channel is full; that is the only pacing). At the end of the data: flush the chain, print
// "{prefix} Decode done — dropping sender for audio drain", release the sender so the output
// plays out what is queued, follow the clock until `duration_ms` + 2000 ms (or `stopped`), print
// "{prefix} Playback complete" and set `stopped`. A source that was cut short has no more to
// play than what was sent: there the drain wait ends once the audio sent has played (reckoned in
// real time from each send), at the position reached (the clock, never past `duration_ms`).
//
// Ends early, without the end steps and with `stopped` left clear (the decode thread's top then
// sets it, session_threads.hpp): `stopped` seen between packets; a packet that cannot be read
// ("{prefix} Packet: {}" on standard error); a decode error ("Decode: {}", the result); an
// extraction error (its message); a failed send (the output is gone). A source rate of 0 is
// refused at once ("Source sample rate is 0"). A packet that fails to decode and is followed
// directly by the end of the data is the cut-off tail of a source that ends mid-packet (a
// download that broke off): it counts as the end of the data.
//
// Each decoded frame's own sample rate and channel count are followed: a chained source (an Ogg
// file of several links) may change them from one link to the next. A new format prints the
// decoding line again and switches the `RetuneChain` to it (which prints its shifter's and, when
// the rates differ, its converter's lines); what the chain held of the old format is sent first.
// A frame in a format outside `audio::check_source_format` ends the pipeline with that check's
// message.
//
// Runs on the calling thread (the session's decode thread) until one of those ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "audio/chunk_channel.hpp"
#include "audio/decoder.hpp"
#include "playback_shared.hpp"

namespace velutone::playback {

struct PipelineLabels {
    std::string prefix;  // "[OnDemand]", "[Local]"
    // The line printed once the source is known: source rate, source channels, `duration_ms`
    // (0 when unknown) and the note " → {output rate}Hz" (empty when the rates are equal).
    std::function<std::string(std::uint32_t rate, std::uint16_t channels, std::uint64_t duration_ms,
                              const std::string& note)>
        decoding_line;
};

struct PipelineRun {
    audio::ChunkSender sender;
    std::shared_ptr<PlaybackShared> shared;
    double cents = 0.0;
    std::uint32_t output_rate = 0;
    // Asked at the end of the data: true when the source ended before its end (a download that
    // broke off). Empty for a source that is whole.
    std::function<bool()> cut_short;
};

// Time after the known duration that the drain wait gives the queued audio.
inline constexpr std::chrono::milliseconds kDrainMargin{2000};

// Runs the pipeline over `source`, already opened. Answers nothing, or the message that ended it.
std::expected<void, std::string> run_decode_pipeline(audio::ProbeResult source, PipelineRun run,
                                                     const PipelineLabels& labels);

}  // namespace velutone::playback
