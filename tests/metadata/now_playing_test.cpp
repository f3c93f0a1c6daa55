// get_now_playing through the production router bodies: null until the process has announced a
// song, then the last one, across connections.
#include <gtest/gtest.h>

#include "commands.hpp"
#include "metadata.hpp"
#include "support/process.hpp"

namespace velutone::metadata {
namespace {

TEST(GetNowPlaying, NullUntilTheFirstAnnouncementThenTheLastSong) {
    const CommandBodies bodies = production_command_bodies();
    ASSERT_EQ(bodies.get_now_playing().value(), nullptr);

    test::CapturedFd out(1);
    const EventSink ignore = [](std::string_view, nlohmann::json) {};
    LastPair first_connection;
    handle_text(R"({"pub":{"data":{"np":{"now_playing":{"song":{"artist":"A","title":"T"}}}}}})",
                first_connection, ignore);
    EXPECT_EQ(bodies.get_now_playing().value().dump(), R"({"artist":"A","title":"T"})");

    // A rejected frame and a new connection without any song keep the last one.
    LastPair second_connection;
    handle_text(R"({"pub":{"data":{"np":{"now_playing":{"song":{"artist":"B"}}}}}})",
                second_connection, ignore);
    EXPECT_EQ(bodies.get_now_playing().value().dump(), R"({"artist":"A","title":"T"})");
    EXPECT_EQ(out.text(), "[Metadata] A — T\n");
}

}  // namespace
}  // namespace velutone::metadata
