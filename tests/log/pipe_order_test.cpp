// Diagnostic lines keep their order when standard output and standard error share a pipe: each
// module's line is written out before the next line on standard error. The writer runs in a child
// process that ends with _exit, which flushes no stdio buffer, so a line left in one is lost.
#include "audio/resampler.hpp"
#include "log.hpp"
#include "pitch/analyzer.hpp"
#include "pitch/shifter.hpp"
#include "schumann.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace velutone {
namespace {

// Runs `write` in a child whose standard output and standard error are one pipe; answers what
// arrived on it.
std::string through_one_pipe(const std::function<void()>& write) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        write();
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

struct Case {
    const char* name;
    std::function<void()> write;     // the module's lines on standard output
    std::vector<std::string> lines;  // how each line starts
};

TEST(DiagnosticLines, ReachASharedPipeInTheOrderTheyAreWritten) {
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    const Case cases[] = {
        {"schumann", [] { (void)schumann::toggle_schumann(); }, {"[Schumann] ON"}},
        {"analyzer",
         [&] { (void)pitch::analyze_samples(tone, 48000.0, 1); },
         {"[Analyzer] Ana", "[Analyzer] Kam"}},
        {"resampler", [] { audio::SincResampler(44100, 48000, 2); }, {"[Resampler] C"}},
        {"pitch shifter", [] { pitch::PitchShifter(2, 48000, -31.77); }, {"[PitchShifter]"}},
    };
    for (const auto& c : cases) {
        const auto text = through_one_pipe([&] {
            log::err("[Test] before");
            c.write();
            log::err("[Test] after");
        });
        std::vector<std::string> expected{"[Test] before"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back("[Test] after");
        const auto got = lines_of(text);
        EXPECT_EQ(got.size(), expected.size()) << c.name << ":\n" << text;
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
            EXPECT_TRUE(got[i].starts_with(expected[i])) << c.name << ":\n" << text;
    }
}

}  // namespace
}  // namespace velutone
