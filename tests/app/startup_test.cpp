/*
 * Tests the startup helpers: run_on_own_stack runs work on a thread with the requested stack and
 * returns after joining it, or reports a thread it cannot create; build_configuration ends the
 * process with one line on standard error and status 101 when the build answers an error or
 * throws; and the built program without a display exits with 101.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "support/process.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace velutone {
namespace {

TEST(Startup, ConfigurationThreadHasItsOwnEightMiBStackAndIsJoined) {
    std::size_t stack = 0;
    bool ran = false;
    const auto started = run_on_own_stack(kConfigurationStack, [&] {
        pthread_attr_t attributes;
        // The attributes are read inside the work, so the size reported is that of the thread
        // run_on_own_stack created.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        // Deep enough to overflow a small default stack.
        volatile char big[6 * 1024 * 1024];
        // Writing and reading the far end of the 6 MiB array touches its whole extent; volatile
        // keeps the compiler from removing the access.
        big[sizeof big - 1] = 1;
        ran = big[sizeof big - 1] == 1;
    });
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(ran);  // joined: the work is done when it returns
    EXPECT_GE(stack, 8u * 1024 * 1024);
    // 8'388'608 is 8 × 1024 × 1024, the eight MiB the test name promises.
    EXPECT_EQ(kConfigurationStack, 8'388'608u);
}

TEST(Startup, AThreadThatCannotBeCreatedIsReported) {
    bool ran = false;
    // 2^50 bytes is 2^30 MiB, that is 1073741824 MiB, the figure the expected message prints.
    const auto started = run_on_own_stack(std::size_t{1} << 50, [&] { ran = true; });
    ASSERT_FALSE(started);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(started.error().starts_with("unable to create thread with 1073741824MiB stack: "))
        << started.error();
}

// A configuration build that fails, by its answer or by throwing, ends the process with one line
// on standard error and status 101.
TEST(StartupDeathTest, AFailingConfigurationBuildEndsWithItsOneLineAnd101) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        ConfigurationBuild build;
        const char* line;  // the whole of standard error, as a regular expression
    };
    // For a throw the line carries the exception's what() text; for an error answer it carries the
    // error string.
    const Case cases[] = {
        {[]() -> std::expected<host::AppContext, std::string> { throw std::bad_alloc(); },
         "^the generated configuration failed during its creation: std::bad_alloc\n$"},
        {[]() -> std::expected<host::AppContext, std::string> {
             throw std::runtime_error("icon too large");
         },
         "^the generated configuration failed during its creation: icon too large\n$"},
        {[]() -> std::expected<host::AppContext, std::string> {
             return std::unexpected(std::string("no page"));
         },
         "^the generated configuration failed during its creation: no page\n$"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(build_configuration(c.build), ::testing::ExitedWithCode(101), c.line);
}

TEST(Startup, WithoutADisplayTheHostCannotRunAndTheProgramEndsWith101) {
    // Both DISPLAY and WAYLAND_DISPLAY are removed, so the program finds no display under X11 or
    // Wayland.
    const auto result = test::run_command(fmt::format(
        "env -u DISPLAY -u WAYLAND_DISPLAY {}/src/orvenna-velutone", VELUTONE_BINARY_DIR));
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_NE(result.output.find("error while running orvenna-velutone: cannot open the display"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace velutone
