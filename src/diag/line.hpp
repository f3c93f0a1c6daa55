// One diagnostic line on standard output or standard error.
//
// Each call writes the line and its newline in one write and flushes, so lines of different
// threads never interleave and a reader of the stream sees each line as soon as it is printed.
// Callable from any thread (not from the render callback, which must not block).
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace velutone::diag {

void out_line(std::string_view line);
void err_line(std::string_view line);

template <typename... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
    out_line(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
    err_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velutone::diag
