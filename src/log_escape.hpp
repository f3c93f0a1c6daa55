// Text from outside the program (a feed's artist and title, a station's answers, file names,
// library error texts that quote them) made safe to quote inside a diagnostic line: every
// character that could end the line, move the cursor or command a terminal is written as a
// visible escape, so each line on the output is one line the program wrote.
//
// The escapes, byte for byte over UTF-8:
//   tab, line feed, carriage return   \t  \n  \r
//   other C0 controls and DEL         \xHH (two lower-case hex digits: \x00, \x1b, \x7f)
//   the backslash itself              \\   (so an escape in the text cannot pass for one of ours)
//   C1 controls U+0080..U+009F        \u{HH} (\u{85}, \u{9b})
//   a byte that does not belong to a well-formed UTF-8 sequence (a stray continuation byte, a
//   cut or overlong sequence, a surrogate, a value beyond U+10FFFF)   \xHH, one per byte
// Everything else, printable UTF-8 included ("gefälscht"), is copied unchanged.
//
// Use it only for the parts of a line that come from outside; the line's own words stay as
// written:  log::out("[Metadata] {} — {}", log::outside(artist), log::outside(title));
// Threads: any; no state.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velutone::log {

// Appends `text` to `out` escaped as above.
void append_escaped(std::string& out, std::string_view text);

// `text` escaped as above.
std::string escaped(std::string_view text);

// A text from outside, for a format argument of a diagnostic line: it formats escaped. Borrows
// the text; use it within the call that formats it.
struct Outside {
    std::string_view text;
};

inline Outside outside(std::string_view text) {
    return Outside{text};
}

}  // namespace velutone::log

template <>
struct fmt::formatter<velutone::log::Outside> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const velutone::log::Outside& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(velutone::log::escaped(value.text), ctx);
    }
};
