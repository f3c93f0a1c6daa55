// Pieces of the program's start-up (main.cpp holds its order).
//
// Threads: the main thread, except the configuration thread that build_configuration starts.
#pragma once

#include "host/app.hpp"
#include "host/context.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velutone {

inline constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and joins it at once. Errors:
// "unable to create thread with 8MiB stack: " (the size as given) and the system's error.
std::expected<void, std::string> run_on_own_stack(std::size_t stack_bytes,
                                                  std::function<void()> work);

// Builds the application context on the configuration thread. Either fatal path ends the
// process with status 101: the thread cannot be created, or building the context fails or
// throws ("the generated configuration failed during its creation: " and the error or the
// exception's text, one line on standard error).
host::AppContext build_configuration();

// The same with another build of the context (tests).
using ConfigurationBuild = std::function<std::expected<host::AppContext, std::string>()>;
host::AppContext build_configuration(const ConfigurationBuild& build);

// The setup step: registers the self-updater plugin with its default builder settings.
std::expected<void, std::string> setup_updater(host::App& app);

// Prints `message` (and ": " and `error` when given) on standard error and ends the process with
// status 101.
[[noreturn]] void fatal(std::string_view message, std::string_view error = {});

}  // namespace velutone
