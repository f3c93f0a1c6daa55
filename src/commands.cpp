/*
 * Dispatches the page's named commands to their typed bodies. Two constant tables hold the
 * commands. At-once entries point at a `CommandBodies` member that `route` calls before it
 * returns. Task entries hold a runner coroutine that reads the arguments with `CommandArgs` and
 * then awaits the body. `route` searches the at-once table first, then the task table, and spawns
 * a task runner on the runtime's executor with a completion handler that answers through
 * `respond`. The public name list sits beside the tables, and only its length is checked against
 * them.
 */
#include "commands.hpp"

#include "command_args.hpp"
#include "runtime/guard.hpp"

#include <fmt/format.h>
#include <array>
#include <exception>
#include <utility>

namespace velutone {
namespace {

using Task = CommandBodies::Task;
using nlohmann::json;

// Each task command's runner types the arguments in table order and only then awaits the body.
// The runner's parameters are copies or references that outlive the task (the router's).
using TaskRunner = Task (*)(CommandContext&, const CommandBodies&, json);

// Binds one reader result. On a refused argument it ends the coroutine with that error as the
// command's answer, so later arguments are never read and the body never runs. It uses
// `co_return`, so it only works inside a `Task` coroutine.
#define VELUTONE_TRY_ARG(var, expr) \
    auto var = (expr);              \
    if (!var)                       \
    co_return std::unexpected(std::move(var).error())

// The body is a template argument, so each no-argument command gets its own runner. Whatever
// `args` the page sent is ignored.
template <CommandBodies::NoArgs CommandBodies::*body>
Task no_args(CommandContext& context, const CommandBodies& bodies, json) {
    co_return co_await (bodies.*body)(context);
}

template <CommandBodies::Path CommandBodies::*body>
Task path_command(CommandContext& context, const CommandBodies& bodies, json args,
                  std::string_view name) {
    // `args` is a by-value coroutine parameter, so it lives in the task's frame until the body's
    // result is returned.
    const CommandArgs read(args, name);
    VELUTONE_TRY_ARG(path, read.string("path"));
    co_return co_await (bodies.*body)(context, std::move(*path));
}

template <CommandBodies::Position CommandBodies::*body>
Task position_command(CommandContext& context, const CommandBodies& bodies, json args,
                      std::string_view name) {
    const CommandArgs read(args, name);
    // The value read here becomes the `std::uint64_t` position of the `Position` body.
    VELUTONE_TRY_ARG(position, read.non_negative_integer("positionMs"));
    co_return co_await (bodies.*body)(context, *position);
}

Task play_ondemand_track(CommandContext& context, const CommandBodies& bodies, json args) {
    const CommandArgs read(args, "play_ondemand_track");
    VELUTONE_TRY_ARG(url, read.string("url"));
    // `url` is read first, so a call missing both fields is rejected for `url`. A null or absent
    // `targetHz` is passed on as an empty optional.
    VELUTONE_TRY_ARG(target_hz, read.number_or_null("targetHz"));
    co_return co_await bodies.play_ondemand_track(context, std::move(*url), *target_hz);
}

Task play_local_track(CommandContext& context, const CommandBodies& bodies, json args) {
    const CommandArgs read(args, "play_local_track");
    VELUTONE_TRY_ARG(path, read.string("path"));
    // Arguments are checked in order: `path`, `sourceHz`, `targetHz`. The first one refused
    // decides the rejection.
    VELUTONE_TRY_ARG(source_hz, read.number_or_null("sourceHz"));
    VELUTONE_TRY_ARG(target_hz, read.number_or_null("targetHz"));
    co_return co_await bodies.play_local_track(context, std::move(*path), *source_hz, *target_hz);
}

Task start_stimmton(CommandContext& context, const CommandBodies& bodies, json args) {
    const CommandArgs read(args, "start_stimmton");
    // Unlike `targetHz`, `hz` has no null form; it must be a number.
    VELUTONE_TRY_ARG(hz, read.number("hz"));
    co_return co_await bodies.start_stimmton(context, *hz);
}

#undef VELUTONE_TRY_ARG

// Holds a member pointer rather than a callable, so the table can stay `constexpr`. The body is
// looked up in the router's `bodies_` at call time.
struct AtOnceCommand {
    std::string_view name;
    CommandBodies::AtOnce CommandBodies::*body;
};

// `run` has the `TaskRunner` signature; calling it creates the task without running the body.
struct TaskCommand {
    std::string_view name;
    TaskRunner run;
};

// Two names share one body, so `get_tageston` and `get_tageston_cached` always answer the same.
constexpr std::array kAtOnceCommands{
    AtOnceCommand{"get_now_playing", &CommandBodies::get_now_playing},
    AtOnceCommand{"get_tageston", &CommandBodies::get_tageston},
    AtOnceCommand{"get_tageston_cached", &CommandBodies::get_tageston},
    AtOnceCommand{"toggle_schumann", &CommandBodies::toggle_schumann},
    AtOnceCommand{"get_schumann_hz", &CommandBodies::get_schumann_hz},
};

// The path and position runners take the command name as an extra parameter. Captureless lambdas
// adapt them to `TaskRunner`, which they can do because captureless lambdas convert to plain
// function pointers.
constexpr std::array kTaskCommands{
    TaskCommand{"play_stream", &no_args<&CommandBodies::play_stream>},
    TaskCommand{"stop_stream", &no_args<&CommandBodies::stop_stream>},
    TaskCommand{"fetch_ondemand_library", &no_args<&CommandBodies::fetch_ondemand_library>},
    TaskCommand{"play_ondemand_track", &play_ondemand_track},
    TaskCommand{"stop_ondemand", &no_args<&CommandBodies::stop_ondemand>},
    TaskCommand{"get_ondemand_position", &no_args<&CommandBodies::get_ondemand_position>},
    TaskCommand{"seek_ondemand",
                [](CommandContext& c, const CommandBodies& b, json a) {
                    return position_command<&CommandBodies::seek_ondemand>(c, b, std::move(a),
                                                                           "seek_ondemand");
                }},
    TaskCommand{"scan_local_directory",
                [](CommandContext& c, const CommandBodies& b, json a) {
                    return path_command<&CommandBodies::scan_local_directory>(
                        c, b, std::move(a), "scan_local_directory");
                }},
    TaskCommand{"analyze_local_track",
                [](CommandContext& c, const CommandBodies& b, json a) {
                    return path_command<&CommandBodies::analyze_local_track>(c, b, std::move(a),
                                                                             "analyze_local_track");
                }},
    TaskCommand{"play_local_track", &play_local_track},
    TaskCommand{"stop_local", &no_args<&CommandBodies::stop_local>},
    TaskCommand{"get_local_position", &no_args<&CommandBodies::get_local_position>},
    TaskCommand{"seek_local",
                [](CommandContext& c, const CommandBodies& b, json a) {
                    return position_command<&CommandBodies::seek_local>(c, b, std::move(a),
                                                                        "seek_local");
                }},
    TaskCommand{"start_stimmton", &start_stimmton},
    TaskCommand{"stop_stimmton", &no_args<&CommandBodies::stop_stimmton>},
};

// The names in the order of the command table.
constexpr std::array<std::string_view, 20> kCommandNames{
    "play_stream",           "stop_stream",
    "get_now_playing",       "fetch_ondemand_library",
    "play_ondemand_track",   "stop_ondemand",
    "get_ondemand_position", "seek_ondemand",
    "scan_local_directory",  "analyze_local_track",
    "play_local_track",      "stop_local",
    "get_local_position",    "seek_local",
    "start_stimmton",        "stop_stimmton",
    "get_tageston",          "get_tageston_cached",
    "toggle_schumann",       "get_schumann_hz",
};
// Checks only the count (20 = 5 + 15), not the names or their order. A renamed or added command
// must be changed in both places by hand.
static_assert(kCommandNames.size() == kAtOnceCommands.size() + kTaskCommands.size());

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const std::string_view> command_names() {
    return kCommandNames;
}

CommandRouter::CommandRouter(CommandContext context, CommandBodies bodies)
    : context_(std::move(context)), bodies_(std::move(bodies)) {}

namespace {

// The answer to a call whose body threw: the call is rejected, naming the command.
CommandResult fault_answer(std::string_view name, std::string_view what) {
    // For example, a body of `seek_local` that threw "bad seek" answers "command seek_local
    // failed: bad seek".
    return std::unexpected(fmt::format("command {} failed: {}", name, what));
}

}  // namespace

// A linear, exact match over the twenty names. The at-once table is searched first.
bool CommandRouter::route(std::string_view name, json args, Respond respond) {
    for (const auto& command : kAtOnceCommands) {
        if (command.name == name) {
            // The body runs on the calling thread, and `respond` is called before `route` returns.
            // The lambda turns a caught message into the rejection. Capturing the caller's `name`
            // is fine here because it is used only during this call.
            respond(runtime::guarded(bodies_.*command.body, [name](std::string_view what) {
                return fault_answer(name, what);
            }));
            return true;
        }
    }
    for (const auto& command : kTaskCommands) {
        if (command.name == name) {
            namespace asio = runtime::asio;
            // The runner borrows `context_` and `bodies_` by reference, so the router must outlive
            // every task. The handler captures the table's own `command.name`, not the caller's
            // `name`, because the caller's view may dangle once `route` returns.
            asio::co_spawn(context_.runtime.executor(),
                           command.run(context_, bodies_, std::move(args)),
                           [name = command.name, respond = std::move(respond)](
                               std::exception_ptr fault, CommandResult result) {
                               // Bodies answer errors as values; an exception that escaped one
                               // still answers the page's call, and the runtime goes on serving.
                               if (fault)
                                   result = fault_answer(name, runtime::what(fault));
                               // Runs on whichever runtime worker finished the task, so `respond`
                               // is called from that thread.
                               respond(std::move(result));
                           });
            return true;
        }
    }
    // For an unknown name, `args` and `respond` are dropped here without an answer.
    return false;
}

}  // namespace velutone
