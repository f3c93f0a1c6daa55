// UTF-8 as the Unicode standard defines it well-formed: no overlong forms, no surrogates,
// nothing beyond U+10FFFF. Shared by the readers of file names and the escaping of log lines.
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <string_view>

namespace velutone::utf8 {

// The length (1 to 4) of the well-formed sequence at the start of `s`, or 0 when `s` does not
// start with one (also when it is empty or the sequence is cut short).
std::size_t sequence_length(std::string_view s);

}  // namespace velutone::utf8
