#include "local/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_state.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

namespace velutone::local {
namespace {

struct Fixture : ::testing::Test {
    runtime::Runtime rt{2, 2};
    AppState state;
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
};

TEST_F(Fixture, ScanAnswersTheListOrDirectoryNotFound) {
    test::TempDir dir;
    std::ofstream(dir / "a.flac") << "x";
    std::ofstream(dir / "note.txt") << "x";

    auto listed = rt.block_on(scan_local_directory(context, dir.path().string()));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["filename"], "a.flac");
    EXPECT_TRUE((*listed)[0]["kammerton"].is_null());

    auto file = rt.block_on(scan_local_directory(context, (dir / "a.flac").string()));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->dump(), "[]");

    auto missing = rt.block_on(scan_local_directory(context, (dir / "nope").string()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Directory not found");
}

TEST_F(Fixture, AnalysisRefusesLossyFilesWithTheExtensionAsWritten) {
    test::TempDir dir;
    for (const char* name : {"x.Opus", "y.MP3", "z.ogg"}) {
        std::ofstream(dir / name) << "x";
        auto result = rt.block_on(analyze_local_track(context, (dir / name).string()));
        ASSERT_FALSE(result.has_value());
        const std::string ext = std::string(name).substr(2);
        EXPECT_EQ(result.error(),
                  "Lossy format (" + ext + ") not supported — please re-rip as FLAC or WAV");
    }
}

}  // namespace
}  // namespace velutone::local
