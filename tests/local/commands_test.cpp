/*
 * Tests the local-file commands on a two-thread runtime with fresh app state: scanning a folder,
 * refusing lossy files, and routing calls by name. Commands run either directly through block_on,
 * or through a CommandRouter built from production_command_bodies, whose answer comes back through
 * a callback. The NUL-byte test compares each refusal with the error for a path that does not
 * exist.
 */
#include "local/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app_state.hpp"
#include "commands.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

namespace velutone::local {
namespace {

struct Fixture : ::testing::Test {
    runtime::Runtime rt{2, 2};
    AppState state;
    // The event callback throws every event away; these tests check only the returned results.
    CommandContext context{rt, state, [](std::string_view, nlohmann::json) {}};
};

TEST_F(Fixture, ScanAnswersTheListOrDirectoryNotFound) {
    test::TempDir dir;
    std::ofstream(dir / "a.flac") << "x";
    std::ofstream(dir / "note.txt") << "x";

    // Only audio files are listed, so note.txt is left out, and kammerton stays null because no
    // analysis has run yet. A file path gives an empty list, and a missing path gives an error.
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
        // substr(2) drops the "x." so that the extension stays as written, such as "Opus" or
        // "MP3", which the error must repeat with its case unchanged.
        const std::string ext = std::string(name).substr(2);
        EXPECT_EQ(result.error(),
                  "Lossy format (" + ext + ") not supported — please re-rip as FLAC or WAV");
    }
}

// Answers one call routed as the page sends it.
CommandResult route(CommandRouter& router, std::string_view name, nlohmann::json args) {
    // The promise is shared, so the callback copy kept by the router holds it alive whichever side
    // finishes last. route's return value shows the name was accepted, and the answer is awaited
    // for up to 30 s.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    EXPECT_TRUE(router.route(name, std::move(args),
                             [answer](CommandResult r) { answer->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
}

// The system calls stop at a NUL byte: "x.flac\0.wav" would reach x.flac, and a folder followed
// by a NUL the folder. Such paths get the error of a path that names nothing.
TEST_F(Fixture, PathsHoldingANulByteNameNothing) {
    test::TempDir dir;
    const auto flac = (dir / "x.flac").string();
    const auto made = test::run_command("sox -n -r 44100 -c 1 " + flac + " synth 2 sine 440");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string nul(1, '\0');
    CommandRouter router(context, production_command_bodies());

    struct Case {
        std::string_view command;
        std::string path;     // holding a NUL byte
        std::string missing;  // a path that names nothing, for the expected message
    };
    // Each missing path ends in the same extension as the text after the NUL byte, or as the file
    // when nothing follows. So "x.flac\0.wav" must get the error of a missing .wav file.
    const Case cases[] = {
        {"scan_local_directory", dir.path().string() + nul, (dir / "nope").string()},
        {"scan_local_directory", dir.path().string() + nul + "/sub", (dir / "nope").string()},
        {"analyze_local_track", flac + nul + ".wav", (dir / "nope.wav").string()},
        {"analyze_local_track", flac + nul, (dir / "nope.flac").string()},
        {"play_local_track", flac + nul + ".wav", (dir / "nope.wav").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto expected = route(router, c.command, {{"path", c.missing}});
        ASSERT_FALSE(expected.has_value());
        const auto refused = route(router, c.command, {{"path", c.path}});
        ASSERT_FALSE(refused.has_value()) << refused->dump();
        EXPECT_EQ(refused.error(), expected.error());
    }
    // A path made of a single NUL byte is refused as a missing directory.
    EXPECT_EQ(route(router, "scan_local_directory", {{"path", nul}}).error(),
              "Directory not found");
    // The program goes on serving: the folder itself is listed.
    const auto listed = route(router, "scan_local_directory", {{"path", dir.path().string()}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["filename"], "x.flac");
}

}  // namespace
}  // namespace velutone::local
