// The command router: maps the names of the page's commands to their bodies.
//
// Twenty names, matched whole and byte for byte. Five are answered at once inside `route`
// (get_tageston, get_tageston_cached, get_now_playing, toggle_schumann, get_schumann_hz); they
// read no argument. Every other command starts a task on the runtime and `route` returns at once
// without keeping a handle of it: the task first types its arguments in table order (see
// command_args.hpp), rejecting the call at the first refused one before the body runs, then
// awaits the body and answers with its JSON result or its message.
//
// Threads: `route` is called on the host's thread (the GTK main thread); at-once bodies run there.
// Task commands run on the runtime's workers and answer from there; `Respond` must be callable
// from any thread. Several tasks, also of one command, may run at the same time; the router
// orders nothing between them.
#pragma once

#include "command_context.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velutone {

// The body of every command, typed. `production_command_bodies()` wires each module's free
// function; tests substitute their own.
struct CommandBodies {
    using Task = runtime::Task<CommandResult>;
    using AtOnce = std::function<CommandResult()>;
    using NoArgs = std::function<Task(CommandContext&)>;
    using Path = std::function<Task(CommandContext&, std::string path)>;
    using Position = std::function<Task(CommandContext&, std::uint64_t position_ms)>;

    AtOnce get_now_playing;
    AtOnce get_tageston;  // also the body of get_tageston_cached
    AtOnce toggle_schumann;
    AtOnce get_schumann_hz;

    NoArgs play_stream;
    NoArgs stop_stream;
    NoArgs fetch_ondemand_library;
    std::function<Task(CommandContext&, std::string url, std::optional<double> target_hz)>
        play_ondemand_track;
    NoArgs stop_ondemand;
    NoArgs get_ondemand_position;
    Position seek_ondemand;
    Path scan_local_directory;
    Path analyze_local_track;
    std::function<Task(CommandContext&, std::string path, std::optional<double> source_hz,
                       std::optional<double> target_hz)>
        play_local_track;
    NoArgs stop_local;
    NoArgs get_local_position;
    Position seek_local;
    std::function<Task(CommandContext&, double hz)> start_stimmton;
    NoArgs stop_stimmton;
};

// The real bodies of the program's modules (command_bodies.cpp).
CommandBodies production_command_bodies();

// The twenty command names, in the order of the command table.
std::span<const std::string_view> command_names();

class CommandRouter {
  public:
    // Answers one call exactly once, with the JSON result or the rejection message.
    using Respond = std::function<void(CommandResult)>;

    // `context` is borrowed by every task and must outlive them all (the host keeps the router
    // for the whole run).
    CommandRouter(CommandContext context, CommandBodies bodies);
    CommandRouter(const CommandRouter&) = delete;
    CommandRouter& operator=(const CommandRouter&) = delete;

    // Takes the call when `name` is one of the twenty names (also when the call is rejected
    // later) and answers true; otherwise drops `respond` uncalled and answers false.
    bool route(std::string_view name, nlohmann::json args, Respond respond);

  private:
    CommandContext context_;
    CommandBodies bodies_;
};

}  // namespace velutone
