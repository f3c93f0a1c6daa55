// The live stream: the commands `play_stream` and `stop_stream` and their start function.
//
// `play_velutone_stream` (the body of `play_stream`):
//   1. `AppState::stop_all_audio` (takes the start's ticket, sets the stop flag, 300 ms, stops the
//      feed and every session);
//   2. under the `metadata_task` lock and only when no later start or stop has overtaken it:
//      stops the previous stream's threads by their own token, clears the shared flag;
//   3. starts the now-playing task and stores its handle in `metadata_task` (replacing, without
//      stopping, one still there), under the same lock: before anything that can fail;
//   4. sends the stream request from the HTTP thread ("Stream returned {}", the client's message);
//   5. waits in 50 ms steps for 262,144 bytes: "Stream stopped during buffering" on a stop,
//      "Initial buffering timeout" once 11 whole seconds have passed (the HTTP thread runs on);
//   6. opens the output at its best rate, prints "[Stream] Audio: {} kHz, device", starts the
//      decode thread and lets the output run on by itself; answers null.
// A start that a later start or a `stop_stream` has overtaken answers "Stream stopped during
// buffering" as well: at step 2, before it touches the current stream or the flag, so of two
// starts that leave step 1 together only the later one plays; and after step 5, where
// it would start playing, when it also ends its own threads and its now-playing task.
// Nothing of the stream is kept: its threads end on the stop flag or their own token, and the
// output once the decode thread has ended and the queue has played.
//
// `stop_stream` marks the stream's pending start as overtaken, sets the stop flag (and the
// stream's own token), sleeps 300 ms on the worker, stops the feed and answers null.
//
// Threads: both run as tasks on the runtime's workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "command_context.hpp"
#include "metadata.hpp"
#include "runtime/runtime.hpp"
#include "stream/http_thread.hpp"

namespace velutone::stream {

inline constexpr std::chrono::seconds kBufferingTimeout{11};
inline constexpr std::chrono::milliseconds kBufferingPoll{50};

// What a start uses; the defaults are the product's. Tests change the addresses and timeouts.
struct StreamOptions {
    StreamRequest request = default_stream_request();
    metadata::FeedOptions feed = metadata::default_feed_options();
    std::chrono::seconds buffering_timeout = kBufferingTimeout;
};

runtime::Task<CommandResult> play_velutone_stream(CommandContext& context, StreamOptions options);

// Command bodies.
runtime::Task<CommandResult> play_stream(CommandContext& context);
runtime::Task<CommandResult> stop_stream(CommandContext& context);

}  // namespace velutone::stream
