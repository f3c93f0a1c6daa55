// The sink that outputs play on, which is also the device whose rate the output-rate negotiation
// reads: the sink PULSE_SINK names where it is set, else the server's default sink. The device
// (pulse_audio_device.cpp) and the device properties (pulse_hw_properties.cpp) both ask
// `find_output_sink`, over connections of their own.
//
// Threads: the caller's, with `context`'s loop run (or locked) as `RunOperation` does it.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/sample.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace velutone::platform {

struct OutputSink {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
};

// Runs `op` (nullptr: it could not be created) to its end and releases it. Answers 0 when it ran
// to its end, else a libpulse error code (the connection failed, the wait timed out).
using RunOperation = std::function<int(pa_operation* op)>;

// The output sink, or a status: 0 when PULSE_SINK is not set and the server has no default
// sink; PA_ERR_NOENTITY when the named sink does not exist; another libpulse error code when a
// query failed.
std::expected<OutputSink, int> find_output_sink(pa_context* context, const RunOperation& run);

}  // namespace velutone::platform
