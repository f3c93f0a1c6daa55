#include "log.hpp"

#include <cstdio>
#include <string>

namespace velutone::log {

void write_line(bool to_stderr, std::string_view line) {
    std::FILE* stream = to_stderr ? stderr : stdout;
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    // One locked write per line keeps concurrent lines whole.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace velutone::log
