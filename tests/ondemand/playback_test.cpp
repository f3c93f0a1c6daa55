// The start command's refusal of a target pitch that cannot be played.
#include "ondemand/playback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_state.hpp"
#include "support/process.hpp"

namespace velutone::ondemand {
namespace {

// Nothing is stopped: the session already in the slot plays on, and no request is made.
TEST(PlayOnDemandTrack, RefusesATargetThatIsNotAPositiveFiniteFrequencyBeforeStoppingAnything) {
    runtime::Runtime rt{2, 1};
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
    auto shared = std::make_shared<PlaybackShared>();
    rt.block_on([&]() -> runtime::Task<void> {
        auto slot = co_await state.ondemand_session->lock();
        slot->emplace(shared);
    }());
    state.stream_stop_flag->store(false);  // a live stream "plays" as well

    const double refused[] = {0.0, -432.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (const double hz : refused) {
        SCOPED_TRACE(hz);
        test::CapturedFd out(1);
        test::CapturedFd err(2);
        // Port 9 of the loopback interface: a request, if one were made, would be refused.
        const auto answer =
            rt.block_on(play_ondemand_track(context, "https://127.0.0.1:9/ondemand/t", hz));
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("Invalid target pitch ")) << answer.error();
        EXPECT_TRUE(answer.error().ends_with(" Hz: a positive, finite frequency is required"))
            << answer.error();
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), "");
        EXPECT_FALSE(state.stream_stop_flag->load());
        EXPECT_FALSE(shared->stopped.load());
        const auto position = rt.block_on(get_ondemand_position(context)).value();
        ASSERT_TRUE(position.is_object());
        EXPECT_TRUE(position["playing"].get<bool>());
    }
}

}  // namespace
}  // namespace velutone::ondemand
