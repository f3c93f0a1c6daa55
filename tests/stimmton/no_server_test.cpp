// With no sound server at all, the tuning tone's commands still answer and nothing hangs: the
// body runs in a child process of this binary whose PULSE_SERVER points at nothing.
//
// The child stops the tone once its output thread has reported the device error, so that the stop
// meets the ended output (however slowly that thread runs); it prints all it wrote to standard
// error before the stop.
#include "app_state.hpp"
#include "stimmton.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace velutone::stimmton {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceError = "[Audio] device output error: ";

TEST(StimmtonWithoutServer, Child) {
    if (std::getenv("VELUTONE_NO_SERVER_CHILD") == nullptr)
        GTEST_SKIP() << "run by the parent";
    runtime::Runtime rt(2, 1);
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
    test::CapturedFd err(2);
    const auto started = rt.block_on(start_stimmton(context, 440));
    std::cout << "start answered " << (started ? started->dump() : started.error()) << std::endl;
    // Without the report in time the stop goes ahead and the parent's checks show the output.
    test::eventually([&] { return err.so_far().find(kDeviceError) != std::string::npos; }, 20s);
    std::cerr << err.text() << std::flush;
    const auto stopped = rt.block_on(stop_stimmton(context));
    std::cout << "stop answered " << (stopped ? stopped->dump() : stopped.error()) << std::endl;
}

TEST(StimmtonWithoutServer, AnswersReportsTheDeviceErrorAndStops) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    test::TempDir dir;
    const auto result = test::run_command(
        "VELUTONE_NO_SERVER_CHILD=1 PULSE_SERVER=unix:" + (dir / "none").string() + " timeout 30 " +
        self + " --gtest_filter=StimmtonWithoutServer.Child");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto& out = result.output;
    const auto start = out.find("start answered null\n");
    const auto error = out.find(kDeviceError);
    const auto stopped = out.find("[Stimmton] Stopped\n");
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(error, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_NE(out.find("stop answered null\n"), std::string::npos) << out;
    EXPECT_TRUE(out.find("[Audio] device output error: No output device found\n") != out.npos ||
                out.find("[Audio] device output error: Failed to build device stream: ") !=
                    out.npos)
        << out;
    EXPECT_LT(error, stopped) << out;
    EXPECT_NE(out.find("[CoreAudio] Could not get default output device (error "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Stimmton] Audio: 192 kHz, device\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velutone::stimmton
