#include "local/commands.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "local/analyze.hpp"
#include "local/scan.hpp"
#include "runtime/guard.hpp"

namespace velutone::local {

runtime::Task<CommandResult> scan_local_directory(CommandContext&, std::string path) {
    // A path holding a NUL byte names no folder: the system calls would stop at the NUL.
    const bool holds_nul = path.find('\0') != std::string::npos;
    std::error_code ec;
    if (!holds_nul)
        (void)std::filesystem::status(path, ec);  // follows links
    if (holds_nul || ec)
        co_return std::unexpected(std::string("Directory not found"));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& track : scan_directory(path))
        list.push_back(to_json(track));
    co_return list;
}

namespace {

using AnalysisResult = std::expected<pitch::KammertonResult, std::string>;

// Threads started for analyses run this much nicer than the rest of the program, and so do the
// threads they start: a folder analysed in the background must not take the CPU from the sound.
constexpr int kAnalysisNiceness = 10;

// The analysis on a thread of its own at the lower priority (the pool's thread waits for it).
// A job that ends abnormally (out of memory on a huge file) fails the command, not the process.
AnalysisResult analyze_in_background(const std::string& path) {
    AnalysisResult result = std::unexpected(std::string());
    try {
        std::thread worker([&] {
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kAnalysisNiceness);
            result = runtime::guarded([&] { return analyze_track(path); },
                                      runtime::fault_as_error<AnalysisResult>("Task: "));
        });
        worker.join();
    } catch (const std::system_error& e) {
        result = std::unexpected(std::string("Task: ") + e.what());
    }
    return result;
}

}  // namespace

runtime::Task<CommandResult> analyze_local_track(CommandContext& context, std::string path) {
    // The job is a named local: g++ 12 destroys lambda temporaries inside a co_await expression
    // twice.
    auto job = [path] { return analyze_in_background(path); };
    const auto result = co_await runtime::run_blocking(context.runtime.blocking_executor(), job);
    if (!result) {
        std::string message = result.error();
        co_return std::unexpected(std::move(message));
    }
    co_return pitch::to_json(*result);
}

}  // namespace velutone::local
