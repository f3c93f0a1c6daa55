// The sound server goes away while the tone plays: the stream's error callback reports it, and
// the stop still ends although the device no longer takes chunks. Runs its own private
// PulseAudio, so the shared test server is not touched.
#include "app_state.hpp"
#include "stimmton.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace velutone::stimmton {
namespace {

using namespace std::chrono_literals;

TEST(StimmtonDeviceLoss, TheStreamErrorIsReportedAndTheStopStillEnds) {
    if (test::run_command("command -v pulseaudio").exit_code != 0)
        GTEST_SKIP() << "no pulseaudio";
    test::PrivatePulse server({"sink_name=loss_sink rate=48000 channels=2 format=float32le"});
    ASSERT_TRUE(server.started()) << "private PulseAudio did not start";

    runtime::Runtime rt(2, 1);
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
    std::string out, err;
    std::chrono::steady_clock::duration stop_took{};
    {
        test::CapturedFd capture_out(1);
        test::CapturedFd capture_err(2);
        EXPECT_EQ(rt.block_on(start_stimmton(context, 440)).value(), nullptr);
        std::this_thread::sleep_for(700ms);
        server.signal(SIGKILL);  // abrupt loss of the device
        std::this_thread::sleep_for(500ms);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(rt.block_on(stop_stimmton(context)).value(), nullptr);
        stop_took = std::chrono::steady_clock::now() - before;
        out = capture_out.text();
        err = capture_err.text();
    }
    EXPECT_NE(out.find("[Audio] device stream started: 48000Hz"), std::string::npos) << out;
    const auto error = err.find("[Audio] device stream error: ");
    ASSERT_NE(error, std::string::npos) << err;
    EXPECT_EQ(err.find("[Audio] device stream error: ", error + 1), std::string::npos)
        << "told once, and the stream is called no more: " << err;
    EXPECT_NE(out.find("[Stimmton] Stopped\n"), std::string::npos) << out;
    EXPECT_LT(stop_took, 5s);
}

}  // namespace
}  // namespace velutone::stimmton
