// The process-control plugin. Page function: "plugin:process|restart" {} ends this process and
// starts the program again (it answers only with the error when that fails). Ending the process
// ("plugin:process|exit") is not granted to the page and not offered.
//
// Also the descriptor hygiene of that relaunch: the new program is started by exec in this same
// process, and an exec keeps every descriptor that is not marked close-on-exec (libcurl's
// sockets are not, nor are those of other libraries), so the relaunch marks them all first.
#pragma once

#include "host/plugin.hpp"

#include <expected>
#include <memory>
#include <string>

namespace velutone::host::process {

std::shared_ptr<Plugin> init();

// Marks every open descriptor above standard error close-on-exec, so that the next exec hands
// the new program standard input, output and error only. The descriptors stay open and usable
// here: when the exec then fails, this program goes on working. Uses close_range's CLOEXEC
// flag, or, on a kernel without it, marks each descriptor that /proc/self/fd lists.
// Errors: the system's message when neither way works (the caller must then not exec).
// Threads: any. A descriptor another thread opens while this runs, or after it, is not marked.
std::expected<void, std::string> close_on_exec_above_stderr();

// The one-by-one way on its own, over the descriptors that /proc/self/fd lists.
std::expected<void, std::string> close_on_exec_listed_above_stderr();

}  // namespace velutone::host::process
