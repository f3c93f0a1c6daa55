// Playing one of the user's own files, retuned from its concert pitch to the pitch in force.
//
// `play_local` (the start, after the other sources have been stopped) checks and opens the file
// once to learn its rate ("[Local] Source: {} Hz"), builds the output, works out the shift in
// cents ("[Local] Pitch: {:.1}→{:.1} Hz ({:+.1}¢)" or "[Local] No Kammerton — passthrough") and
// starts the decode thread, which opens the file again: m4a/aac through the asset reader
// (`run_native_decode_loop`, no seeking), everything else through the decode pipeline with the
// "[Local]" lines (seekable); however that thread ends (completed, or a file it cannot open or
// decode to its end), it sets `stopped`, so the session answers `playing` false. Lossy files are
// refused.
//
// Commands (tasks on the host's runtime, taking the managed `AppState`):
//   play_local_track  refuses pitches that are not positive, finite frequencies before anything
//                     is stopped; stops every source, taking its ticket; `play_local` with the
//                     target (today's tone of the day when none is given); stores the session;
//                     answers null. A start that a later start or a stop of the local playback
//                     has overtaken (checked before `play_local` and under the slot's lock)
//                     stores nothing, drops what it built and answers "File stopped before
//                     playback".
//   stop_local        lives with the session registry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "audio/chunk_channel.hpp"
#include "audio/macos_avf_decoder.hpp"
#include "command_context.hpp"
#include "local/session.hpp"
#include "playback_shared.hpp"
#include "runtime/runtime.hpp"

namespace velutone::local {

// The answer of a start that a later start or a stop of the local playback has overtaken.
inline constexpr char kOvertaken[] = "File stopped before playback";

// Run on the decode thread just before it opens the file again: a seam for tests that change the
// file system after the start's own checks.
using BeforeDecodeOpen = std::function<void()>;

// The start of one file at `target_hz` (checked), shifted from `source_hz` when it is given.
std::expected<LocalSession, std::string> play_local(const std::filesystem::path& path,
                                                    std::optional<double> source_hz,
                                                    double target_hz,
                                                    BeforeDecodeOpen before_open = {});

struct NativeRun {
    audio::ChunkSender sender;
    std::shared_ptr<PlaybackShared> shared;
    double cents = 0.0;
    std::uint32_t output_rate = 0;
};

// The asset-reader decode loop over `reader`, already opened: shift, stereo, conversion, clicks,
// send; at the end the flushes, "[Local/Native] Decode done — dropping sender for audio drain",
// the drain wait (the known duration + 2 s, or 8 s when none is known) and "[Local/Native]
// Playback complete". Seek requests are never taken. Closes the reader whenever it ends.
void run_native_decode_loop(audio::AVFDecoder reader, NativeRun run);

runtime::Task<CommandResult> play_local_track(CommandContext& ctx, std::string path,
                                              std::optional<double> source_hz,
                                              std::optional<double> target_hz);

}  // namespace velutone::local
