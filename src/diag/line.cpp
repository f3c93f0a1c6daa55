/*
 * Writes one line to standard output or standard error. It copies the text and its newline into
 * one buffer, writes it with a single `fwrite`, and flushes at once.
 */
#include "diag/line.hpp"

#include <cstdio>
#include <string>

namespace velutone::diag {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void out_line(std::string_view line) {
    write_line(stdout, line);
}
void err_line(std::string_view line) {
    write_line(stderr, line);
}

}  // namespace velutone::diag
