// One buffer of a device stream: the silent start, the data callback, and a callback that
// throws or a stream error, which fails the stream once and for all.
#include "platform/device_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace velutone::platform {
namespace {

// Records what the stream hands to the test: how often the data callback ran, and each error
// message in the order it arrived.
struct Calls {
    int data = 0;
    std::vector<std::string> errors;
};

// Both lambdas hold `calls` by reference, so `calls` must outlive the callbacks; with `throws`
// set, the data callback counts the call and then throws before writing anything.
StreamCallbacks callbacks_for(Calls& calls, bool throws) {
    return StreamCallbacks{[&calls, throws](std::span<float> buffer) {
                               ++calls.data;
                               if (throws)
                                   throw std::runtime_error("render failed");
                               // A fill of 0.5 tells a played buffer apart from silence.
                               std::fill(buffer.begin(), buffer.end(), 0.5f);
                           },
                           [&calls](const std::string& e) { calls.errors.push_back(e); }, 2};
}

TEST(DeviceStream, TheFirstBuffersAreSilenceWithoutCallingTheSourceThenTheSourcePlays) {
    Calls calls;
    auto callbacks = callbacks_for(calls, false);
    // The buffer starts at 1.0, so 960 zeros afterwards prove that the block overwrote every
    // sample with silence.
    std::vector<float> buffer(960, 1.0f);
    for (unsigned i = 0; i < kServerBuffers; ++i) {
        EXPECT_EQ(render_block(callbacks, buffer), BlockResult::played);
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), 960) << "buffer " << i;
    }
    EXPECT_EQ(calls.data, 0);
    // The first block after the silent start calls the source once.
    EXPECT_EQ(render_block(callbacks, buffer), BlockResult::played);
    EXPECT_EQ(calls.data, 1);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.5f), 960);
    EXPECT_TRUE(calls.errors.empty());
}

TEST(DeviceStream, ACallbackThatThrowsFailsTheStreamToldOnceAndIsNotCalledAgain) {
    Calls calls;
    auto callbacks = callbacks_for(calls, true);
    callbacks.silent_start = 0;
    std::vector<float> buffer(960, 1.0f);
    // The throw is caught: the block aborts with silence, and the exception's text becomes the
    // only reported error.
    EXPECT_EQ(render_block(callbacks, buffer), BlockResult::abort);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), 960);
    EXPECT_EQ(render_block(callbacks, buffer), BlockResult::abort);
    report_stream_error(callbacks, "Connection terminated");  // a later library error
    // A failed stream aborts without calling the source again and drops later errors.
    EXPECT_EQ(calls.data, 1);
    EXPECT_EQ(calls.errors, std::vector<std::string>{"render failed"});
}

TEST(DeviceStream, AfterAStreamErrorOnlySilenceIsRendered) {
    Calls calls;
    auto callbacks = callbacks_for(calls, false);
    callbacks.silent_start = 0;
    // The second, identical error is dropped because the stream has already failed.
    report_stream_error(callbacks, "Connection terminated");
    report_stream_error(callbacks, "Connection terminated");
    std::vector<float> buffer(960, 1.0f);
    EXPECT_EQ(render_block(callbacks, buffer), BlockResult::abort);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), 960);
    EXPECT_EQ(calls.data, 0);
    EXPECT_EQ(calls.errors, std::vector<std::string>{"Connection terminated"});
}

TEST(DeviceStream, AnErrorWhileStartingIsKeptForTheStartAndNeverTold) {
    Calls calls;
    auto callbacks = callbacks_for(calls, false);
    // While starting, an error goes to start_error instead of the error callback.
    callbacks.starting = true;
    report_stream_error(callbacks, "Connection terminated");
    callbacks.starting = false;
    report_stream_error(callbacks, "Connection terminated");  // a later library error
    std::vector<float> buffer(960, 1.0f);
    // The silent start was not zeroed here, yet the block aborts: failure wins over it.
    EXPECT_EQ(render_block(callbacks, buffer), BlockResult::abort);
    EXPECT_EQ(callbacks.start_error, "Connection terminated");
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_EQ(calls.data, 0);
}

}  // namespace
}  // namespace velutone::platform
