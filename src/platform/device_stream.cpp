#include "platform/device_stream.hpp"

#include "runtime/guard.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace velutone::platform {
namespace {

// The stream's thread is a device's real-time thread: without it, any busy process can hold the
// thread past the server's 40 ms queue, and the server then plays silence. Lowest real-time
// priority, below the sound server's own; where the system refuses it the thread stays as it is.
void ask_for_realtime() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

}  // namespace

unsigned default_buffer_frames(unsigned sample_rate) {
    return std::max(64u, sample_rate * kDefaultBufferMs / 1000);
}

void report_stream_error(StreamCallbacks& callbacks, const std::string& description) {
    if (callbacks.failed)
        return;
    callbacks.failed = true;
    if (callbacks.starting)
        callbacks.start_error = description;
    else if (callbacks.error)
        callbacks.error(description);
}

BlockResult render_block(StreamCallbacks& callbacks, std::span<float> buffer) {
    if (!callbacks.realtime_asked) {
        callbacks.realtime_asked = true;
        ask_for_realtime();
    }
    if (callbacks.failed) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return BlockResult::abort;
    }
    if (callbacks.silent_start > 0) {
        --callbacks.silent_start;
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return BlockResult::played;
    }
    return runtime::guarded(
        [&] {
            callbacks.data(buffer);
            return BlockResult::played;
        },
        [&](std::string_view what) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            report_stream_error(callbacks, std::string(what));
            return BlockResult::abort;
        });
}

}  // namespace velutone::platform
