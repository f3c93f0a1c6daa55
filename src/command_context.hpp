// What every command body receives from the router, and what it answers.
//
// Command bodies are free functions in their own modules, for example
//   runtime::Task<CommandResult> stream::play_stream(CommandContext&, ...typed arguments...);
// The router (src/commands.*) types the page's JSON arguments first and only then calls the body.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velutone {

namespace runtime {
class Runtime;
}
class AppState;

// The JSON value a command answers, or the message string that rejects the page's call. The
// value keeps its object keys in insertion order (records are written with their keys in a fixed
// order); a plain nlohmann::json converts to it implicitly, with its keys sorted.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Sends a named event with a JSON payload to every listener of the page. Callable from any
// thread; the host delivers it on the GTK main thread. Never blocks on the page.
using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

struct CommandContext {
    runtime::Runtime& runtime;  // borrowed: lives for the whole run
    AppState& state;            // borrowed: the managed session registry
    EventSink emit;             // events to the page ("now-playing", "stream-state")
};

}  // namespace velutone
