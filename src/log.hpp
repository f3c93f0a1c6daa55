// Diagnostic lines: one line per call on standard output or standard error, written with a single
// write and flushed, so lines from several threads never interleave or linger in a buffer.
// Threads: any (also the real-time render callback, which the output allows to print).
#pragma once

#include <fmt/format.h>

#include "log_escape.hpp"

#include <string_view>
#include <utility>

namespace velutone::log {

void write_line(bool to_stderr, std::string_view line);

template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
    write_line(false, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
    write_line(true, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velutone::log
