#include "local/commands.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "local/analyze.hpp"
#include "local/scan.hpp"

namespace velutone::local {

runtime::Task<CommandResult> scan_local_directory(CommandContext&, std::string path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);  // follows links
    if (ec)
        co_return std::unexpected(std::string("Directory not found"));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& track : scan_directory(path))
        list.push_back(to_json(track));
    co_return list;
}

runtime::Task<CommandResult> analyze_local_track(CommandContext& context, std::string path) {
    // A job that ends abnormally (out of memory on a huge file) fails the command, not the
    // process. The job is a named local: g++ 12 destroys lambda temporaries inside a co_await
    // expression twice.
    auto job = [path]() -> std::expected<pitch::KammertonResult, std::string> {
        try {
            return analyze_track(path);
        } catch (const std::exception& e) {
            return std::unexpected(std::string("Task: ") + e.what());
        }
    };
    const auto result = co_await runtime::run_blocking(context.runtime.blocking_executor(), job);
    if (!result) {
        std::string message = result.error();
        co_return std::unexpected(std::move(message));
    }
    co_return pitch::to_json(*result);
}

}  // namespace velutone::local
