/*
 * Runs a private pulseaudio daemon whose runtime directory lies under a private directory. It
 * loads the native protocol module and one null sink per argument, then waits for the socket. The
 * constructor points PULSE_SERVER at that socket and unsets PULSE_SINK through ScopedEnv, which
 * restores the previous values on destruction. our_sink_inputs parses pactl listings and keeps
 * only the sink inputs whose application name matches.
 */
#include "support/pulse_server.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace velutone::test {

PrivatePulse::PrivatePulse(const std::vector<std::string>& null_sinks) {
    const auto xdg = dir_ / "xdg";
    std::filesystem::create_directories(xdg);
    // Limits the runtime directory to its owner.
    std::filesystem::permissions(xdg, std::filesystem::perms::owner_all);
    std::vector<std::string> argv{"pulseaudio",
                                  "--exit-idle-time=-1",
                                  "-n",
                                  "--disallow-exit",
                                  "--daemonize=no",
                                  "--log-target=file:" + (dir_ / "pulse.log").string(),
                                  "-L",
                                  "module-native-protocol-unix"};
    for (const auto& sink : null_sinks)
        argv.insert(argv.end(), {"-L", "module-null-sink " + sink});
    server_.emplace(argv, std::vector<std::string>{"XDG_RUNTIME_DIR=" + xdg.string()});
    const auto socket = xdg / "pulse" / "native";
    // Waits at most 100 × 50 ms = 5 s for the socket. `started_` stays false if it never appears.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started_ = std::filesystem::exists(socket);
    // The environment is redirected even when the server did not start.
    server_env_.emplace("PULSE_SERVER", "unix:" + socket.string());
    // A nullopt value unsets PULSE_SINK.
    sink_env_.emplace("PULSE_SINK", std::nullopt);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Records any earlier value, so the destructor restores it, or unsets the variable if there
    // was none.
    if (const char* saved = std::getenv(name_.c_str()))
        saved_ = saved;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::vector<OurSinkInput> our_sink_inputs() {
    std::map<std::string, std::string> sink_names;
    std::istringstream sinks(run_command("pactl list sinks short").output);
    // Each short line starts with the sink's index and name, and the rest of the line is
    // discarded. The map turns indexes into names.
    for (std::string index, name, rest; sinks >> index >> name && std::getline(sinks, rest);)
        sink_names[index] = name;

    std::vector<OurSinkInput> inputs;
    std::istringstream listing(run_command("pactl list sink-inputs").output);
    OurSinkInput current;
    bool ours = false;
    // Keeps the block only if it carried the application name line, then resets for the next
    // block.
    const auto flush = [&] {
        if (ours)
            inputs.push_back(current);
        current = {};
        ours = false;
    };
    for (std::string line; std::getline(listing, line);) {
        // Strips leading blanks. A line of only blanks becomes empty, because npos is clamped to
        // the line's size.
        const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (text.starts_with("Sink Input #"))
            flush();
        else if (text.starts_with("Sink: "))
            current.sink = sink_names[text.substr(6)];
        else if (text.starts_with("Corked: "))
            current.corked = text == "Corked: yes";
        else if (text.starts_with("Sample Specification: "))
            current.spec = text.substr(22);
        else if (text == "application.name = \"Orvenna Velutone\"")
            ours = true;
    }
    // The last block has no following header, so it is flushed here.
    flush();
    return inputs;
}

}  // namespace velutone::test
