// Wires each command's body from its module into the router. One line per command: a module
// that lands its body replaces that command's `not_built` line here with its free function, e.g.
//   .seek_local = local::seek_local,
// whose signature is the member's type in CommandBodies (commands.hpp): the context, then the
// typed arguments by value. At-once bodies answer a CommandResult; wrap one that answers plain
// JSON in a lambda.
#include "commands.hpp"
#include "local/commands.hpp"
#include "local/playback.hpp"
#include "metadata.hpp"
#include "stream/mod.hpp"
#include "ondemand/library.hpp"
#include "ondemand/playback.hpp"
#include "schumann.hpp"
#include "tageston.hpp"

#include "app_state.hpp"
#include "stimmton.hpp"

namespace velutone {
namespace {

CommandResult not_built_now() {
    return std::unexpected(std::string("not built yet"));
}

// A stand-in for a body that is not built yet: takes any typed arguments, answers the message.
constexpr auto not_built = [](CommandContext&, auto...) -> CommandBodies::Task {
    co_return not_built_now();
};

}  // namespace

CommandBodies production_command_bodies() {
    return CommandBodies{
        .get_now_playing = metadata::get_now_playing,
        .get_tageston = tageston::get_tageston_command,
        .toggle_schumann = schumann::toggle_schumann,
        .get_schumann_hz = schumann::get_schumann_hz,
        .play_stream = stream::play_stream,
        .stop_stream = stream::stop_stream,
        .fetch_ondemand_library =
            [](CommandContext& ctx) { return ondemand::fetch_ondemand_library(ctx); },
        .play_ondemand_track =
            [](CommandContext& ctx, std::string url, std::optional<double> target_hz) {
                return ondemand::play_ondemand_track(ctx, std::move(url), target_hz);
            },
        .stop_ondemand = stop_ondemand,
        .get_ondemand_position = get_ondemand_position,
        .seek_ondemand = seek_ondemand,
        .scan_local_directory = local::scan_local_directory,
        .analyze_local_track = local::analyze_local_track,
        .play_local_track = local::play_local_track,
        .stop_local = stop_local,
        .get_local_position = get_local_position,
        .seek_local = seek_local,
        .start_stimmton = stimmton::start_stimmton,
        .stop_stimmton = stimmton::stop_stimmton,
    };
}

}  // namespace velutone
